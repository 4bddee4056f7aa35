# DIVIZE32.DLL, the Windows build of the message-queue library: the same
# entries over named pipes (src/Pipe*.cpp) instead of Unix-domain sockets,
# with the platform-neutral parts shared with the Linux build. Included by
# CMakeLists.txt when WIN32.
#
# Targets:
#   divize32   SHARED DIVIZE32.DLL in <build>/bin, import library
#              libDIVIZE32.dll.a in <build>/lib; exports from src/divize32.def
#              (entries by name, QueueMessageAlloc/QueueMessageFree at
#              ordinals 5 and 6)
#
# The fleet transport (NATS) is not part of the Windows build; the test
# variants without some entries are Linux-only.

add_library(divize32 SHARED
  src/Entries.cpp
  src/FrameReader.cpp
  src/LocalMacAddressWin.cpp
  src/MessageQueue.cpp
  src/NameList.cpp
  src/PipeDelivery.cpp
  src/PipeNames.cpp
  src/PipeOutbox.cpp
  src/PipeQueue.cpp
  src/SystemNames.cpp
  src/divize32.def)
target_include_directories(divize32 PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_compile_definitions(divize32 PRIVATE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
target_link_libraries(divize32 PUBLIC divize32_headers PRIVATE platform_thread_safety Threads::Threads iphlpapi advapi32)
# The library carries its own C++ runtime, so that it loads wherever it is
# copied without the compiler's DLLs beside it.
target_link_options(divize32 PRIVATE -static -Wl,--no-undefined)
set_target_properties(divize32 PROPERTIES
  OUTPUT_NAME DIVIZE32
  PREFIX ""
  SUFFIX ".DLL"
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
