// The Command's queue messages: the request and reply builders and parsers
// (layout in divize32/MessageFormat.h).
#include <cstring>
#include <utility>

#include "divize32/MessageFormat.h"
#include "divize32/divize32.h"
#include "framework/Command.h"

namespace {

// A message whose every field lies inside its own totalLength. The library
// delivers totalLength bytes, so that is the size trusted here.
bool IsSound(const void* message) {
    // The null test must come first: totalLength is read from the message itself before
    // IsWellFormed checks any field against it.
    return message != nullptr && wire::IsWellFormed(message, wire::GetU32(message, wire::kTotalLength));
}

// The name in a sound message's name field (its NUL lies inside the field).
const char* NameAt(const void* message, std::size_t offsetField) {
    return static_cast<const char*>(message) + wire::GetU16(message, offsetField);
}

}  // namespace

int IsReplyMessage(const void* message) {
    // Odd kinds are replies and even kinds are requests, so IsRequestMessage also answers 1 for
    // the authorization and acknowledgement requests that Process sorts after this test.
    return (wire::GetKind(message) & 1u) != 0 ? 1 : 0;
}

int IsRequestMessage(const void* message) {
    return (wire::GetKind(message) & 1u) == 0 ? 1 : 0;
}

// Loads into a local list and moves it into `list` only after every item is copied, so a failed
// AddCopy leaves the caller's list as it was. It relies on IsSound having bounded the table and
// item offsets. For example, lengths 3 and 5 with item data at 40 take bytes 40–42 and 43–47.
bool Command::LoadItems(ItemList& list, const void* message) {
    const std::uint32_t count = wire::GetU16(message, wire::kItemCount);
    if (count == 0) return true;
    // Reserve the final size at once: a hostile count of 65535 must not cost
    // thousands of regrowths.
    ItemList loaded(count);
    const std::size_t table = wire::GetU16(message, wire::kLengthTableOffset);
    std::size_t offset = wire::GetU16(message, wire::kItemDataOffset);
    const auto* bytes = static_cast<const std::uint8_t*>(message);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t length = wire::GetU32(message, table + 4u * i);
        if (!loaded.AddCopy(bytes + offset, length)) return false;
        offset += length;
    }
    list = std::move(loaded);
    return true;
}

// Lays out header, local name (the source field), remote name (the target field), one 4-byte
// length per item, then the item bytes. Null names become "", so each name field holds at least
// its NUL. For example, "A", "BC" and items of 10 and 6 bytes give dataOffset = header + 2 + 3 + 8
// and total = dataOffset + 16.
void* Command::BuildMessage(std::uint8_t kind, bool request) {
    ItemList& items = request ? parameters_ : replies_;
    const char* localName = localName_ != nullptr ? localName_.get() : "";
    const char* remoteName = remoteName_ != nullptr ? remoteName_.get() : "";
    const std::uint64_t sourceLength = std::strlen(localName) + 1;
    const std::uint64_t targetLength = std::strlen(remoteName) + 1;
    const std::uint64_t count = items.Count();
    // Summed in 64 bits, so neither offset nor total can wrap before the limit check below.
    const std::uint64_t dataOffset = wire::kHeaderLength + sourceLength + targetLength + 4 * count;
    std::uint64_t total = dataOffset;
    for (std::uint32_t i = 0; i < items.Count(); ++i) total += items.Length(i);
    // The 16-bit fields must describe everything up to the item data, and
    // totalLength the whole message: anything larger is refused rather than
    // written with a wrong header.
    if (count > kMaxItems || dataOffset > 0xFFFFu || total > 0xFFFFFFFFu) return nullptr;

    void* message = QueueMessageAlloc(static_cast<std::uint32_t>(total));
    if (message == nullptr) return nullptr;
    auto* bytes = static_cast<std::uint8_t*>(message);

    // These casts cannot truncate: both offsets are below dataOffset, which was checked against
    // 0xFFFF.
    const auto targetOffset = static_cast<std::uint16_t>(wire::kHeaderLength + sourceLength);
    const auto tableOffset = static_cast<std::uint16_t>(targetOffset + targetLength);
    wire::Header header;
    header.totalLength = static_cast<std::uint32_t>(total);
    header.kind = kind;
    header.tag = static_cast<std::uint8_t>(tag_);
    header.sourceLength = static_cast<std::uint16_t>(sourceLength);
    header.targetLength = static_cast<std::uint16_t>(targetLength);
    header.code = request ? code_ : result_;
    header.itemCount = static_cast<std::uint16_t>(count);
    header.sequence = sequence_;
    wire::WriteHeader(message, header);

    std::memcpy(bytes + wire::kHeaderLength, localName, sourceLength);
    std::memcpy(bytes + targetOffset, remoteName, targetLength);

    std::size_t offset = static_cast<std::size_t>(dataOffset);
    // Parameters are released only when building a request, and each block is freed only after its
    // bytes were copied into the message.
    const bool release = request && (flags_ & ReleaseParameters) != 0;
    for (std::uint32_t i = 0; i < items.Count(); ++i) {
        const std::uint32_t length = items.Length(i);
        wire::PutU32(message, tableOffset + 4u * i, length);
        if (length != 0) std::memcpy(bytes + offset, items.Block(i), length);
        offset += length;
        if (release && items.Block(i) != nullptr) FreeItemBuffer(items.Take(i, nullptr));
    }
    return message;
}

void* Command::BuildRequestMessage() {
    // The new sequence goes into the header, and ParseReply later accepts only a reply carrying
    // the same one.
    AssignSequence();
    return BuildMessage(wire::kKindRequest, true);
}

void* Command::BuildReplyMessage() {
    return BuildMessage(wire::kKindReply, false);
}

int Command::ParseRequest(const void* message) {
    // Cleared first, so a rejected or failed message leaves the command with no parameters.
    ClearParameters();
    if (!IsSound(message) || IsReplyMessage(message)) return 0;
    code_ = wire::GetI32(message, wire::kCode);
    sequence_ = wire::GetU32(message, wire::kSequence);
    tag_ = static_cast<const std::uint8_t*>(message)[wire::kTag];
    // Swapped on purpose: the sender becomes the remote name, so a reply built from this command
    // travels back to it.
    SetLocalName(NameAt(message, wire::kTargetOffset));
    SetRemoteName(NameAt(message, wire::kSourceOffset));
    return LoadItems(parameters_, message) ? 1 : 0;
}

int Command::ParseReply(const void* message) {
    ClearReplies();
    if (!IsSound(message) || !IsReplyMessage(message)) return 0;
    // A reply to another request is rejected before any of its fields are loaded.
    if (wire::GetU32(message, wire::kSequence) != sequence_) return 0;
    result_ = wire::GetI32(message, wire::kCode);
    tag_ = static_cast<const std::uint8_t*>(message)[wire::kTag];
    SetLocalName(NameAt(message, wire::kTargetOffset));
    SetRemoteName(NameAt(message, wire::kSourceOffset));
    return LoadItems(replies_, message) ? 1 : 0;
}

void* SendAuthorizationCommand::BuildRequestMessage() {
    void* message = Command::BuildRequestMessage();
    // BuildMessage always writes the generic kind; only the kind byte is overwritten, and the
    // layout stays as built.
    if (message != nullptr) static_cast<std::uint8_t*>(message)[wire::kKind] = wire::kKindAuthorizationRequest;
    return message;
}

void* SendAuthorizationCommand::BuildReplyMessage() {
    void* message = Command::BuildReplyMessage();
    if (message != nullptr) static_cast<std::uint8_t*>(message)[wire::kKind] = wire::kKindAuthorizationReply;
    return message;
}
