// The one translation of errno values into Windows error codes, for both
// builds: the C library's errno on Linux, the runtime library's on Windows.
#include <cerrno>

#include "internal/Errors.h"

namespace win32_internal {

DWORD ErrorFromErrno(int error) {
    switch (error) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return ERROR_ACCESS_DENIED;   // what Windows reports for opening a directory
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case ERANGE: return ERROR_INSUFFICIENT_BUFFER;
    case ENOSPC:
#ifdef EDQUOT   // the Windows runtime has no quotas to report
    case EDQUOT:
#endif
        return ERROR_DISK_FULL;
    default: return ERROR_GEN_FAILURE;   // never ERROR_SUCCESS for a real failure
    }
}

}  // namespace win32_internal
