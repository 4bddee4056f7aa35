/*
 * Implements the Command's two item lists (parameters and replies) and its name, sequence and
 * clear operations. Each list keeps parallel arrays of lengths and owned blocks, sized in steps of
 * 16, and the Command forwards each item call to one list. Copying a Command copies both lists
 * block by block and both name strings into new buffers. Sequence numbers come from one
 * process-wide atomic counter, which tests can reset.
 */
#include "framework/Command.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "framework/FrameworkTesting.h"
#include "win32/win32.h"

namespace {

constexpr std::uint32_t kListStep = 16;

// Request sequence numbers, seeded with the tick count at static
// initialisation; unsigned arithmetic wraps from 4294967295 to 0.
std::atomic<std::uint32_t> requestSequence{GetTickCount()};

// Always leaves at least one free slot: count 0 gives 16, 15 gives 16, 16 gives 32.
std::uint32_t CapacityFor(std::uint32_t count) {
    return kListStep * (count / kListStep + 1);
}

// Null stays null, so a cleared name reads as unset; otherwise the copy includes the terminating
// zero.
std::unique_ptr<char[]> CopyText(const char* text) {
    if (text == nullptr) return nullptr;
    const std::size_t size = std::strlen(text) + 1;
    auto copy = std::make_unique<char[]>(size);
    std::memcpy(copy.get(), text, size);
    return copy;
}

// Keeps the text before the first "::" ("NODE::PART" gives "NODE"); a name without "::" is
// returned whole, and null gives an empty string.
std::string BaseNameOf(const char* name) {
    if (name == nullptr) return std::string();
    std::string text(name);
    const std::size_t cut = text.find("::");
    if (cut != std::string::npos) text.resize(cut);
    return text;
}

}  // namespace

namespace framework_testing {
void SetNextRequestSequence(std::uint32_t value) {
    requestSequence.store(value);
}
}  // namespace framework_testing

// A zero size still allocates one byte, so a zero-length item gets a block of its own.
void* AllocateItemBuffer(std::uint32_t size) {
    return std::malloc(size == 0 ? 1 : size);
}

void FreeItemBuffer(void* block) {
    std::free(block);
}

// ---------------------------------------------------------------------------
// Lists

Command::ItemList::ItemList(std::uint32_t room)
    : capacity_(CapacityFor(room)),
      lengths_(std::make_unique<std::uint32_t[]>(capacity_)),
      blocks_(std::make_unique<ItemBlock[]>(capacity_)) {}

// The delegating constructor has completed, so a throw here still destroys the blocks copied so
// far. count_ advances over skipped slots too, leaving them null with length 0, so indices match
// the source.
Command::ItemList::ItemList(const ItemList& other) : ItemList(other.count_) {
    for (; count_ < other.count_; ++count_) {
        const void* from = other.blocks_[count_].get();
        if (from == nullptr) continue;  // a taken or released slot stays empty
        blocks_[count_].reset(AllocateItemBuffer(other.lengths_[count_]));
        if (!blocks_[count_]) throw std::bad_alloc();
        lengths_[count_] = other.lengths_[count_];
        std::memcpy(blocks_[count_].get(), from, lengths_[count_]);
    }
}

// Example: at count 15, (15 + 1) % 16 is 0 and capacity 16 is below 32, so the arrays move into a
// list of capacity CapacityFor(16) = 32 before the sixteenth item is stored.
int Command::ItemList::Append(void* block, std::uint32_t length) {
    if (count_ >= kMaxItems) return 0;
    // The arrays hold 16 x (count / 16 + 1) entries: grow by 16 when the
    // append brings the count to a multiple of 16 (unless a load reserved
    // the room already).
    if ((count_ + 1) % kListStep == 0 && capacity_ < count_ + 1 + kListStep) {
        ItemList grown(count_ + 1);
        for (; grown.count_ < count_; ++grown.count_) {
            grown.lengths_[grown.count_] = lengths_[grown.count_];
            grown.blocks_[grown.count_] = std::move(blocks_[grown.count_]);
        }
        *this = std::move(grown);
    }
    blocks_[count_].reset(block);
    lengths_[count_] = length;
    ++count_;
    return 1;
}

// The block is released from the local owner only after Append accepted it; on refusal the owner
// frees it on return, so it ends up with exactly one owner.
int Command::ItemList::AddCopy(const void* bytes, std::uint32_t length) {
    if (count_ >= kMaxItems) return 0;
    ItemBlock block(AllocateItemBuffer(length));
    if (!block) return 0;
    if (length != 0 && bytes != nullptr) std::memcpy(block.get(), bytes, length);
    if (!Append(block.get(), length)) return 0;
    block.release();  // the list's now
    return 1;
}

// The slot is emptied, not removed: count is unchanged and later indices keep their items.
void* Command::ItemList::Take(std::uint32_t index, std::uint32_t* length) {
    if (length != nullptr) *length = Length(index);
    if (index >= count_) return nullptr;
    lengths_[index] = 0;
    return blocks_[index].release();
}

// ---------------------------------------------------------------------------
// Construction

Command::Command(std::int32_t code) : code_(code) {}

// Each list is copied through ItemList's copy constructor, which throws std::bad_alloc when a
// block cannot be allocated.
Command::Command(const Command& other)
    : code_(other.code_),
      result_(other.result_),
      parameters_(other.parameters_),
      replies_(other.replies_),
      localName_(CopyText(other.localName_.get())),
      remoteName_(CopyText(other.remoteName_.get())),
      sequence_(other.sequence_),
      timeoutMs_(other.timeoutMs_),
      flags_(other.flags_),
      tag_(other.tag_) {}

void Command::OnComplete() {}

// ---------------------------------------------------------------------------
// Items

int Command::AttachParameter(void* block, std::uint32_t length) {
    return parameters_.Append(block, length);
}

int Command::AttachReply(void* block, std::uint32_t length) {
    return replies_.Append(block, length);
}

int Command::AddParameter(const void* bytes, std::uint32_t length) {
    return parameters_.AddCopy(bytes, length);
}

int Command::AddReply(const void* bytes, std::uint32_t length) {
    return replies_.AddCopy(bytes, length);
}

void* Command::GetParameter(std::uint32_t index) const {
    return parameters_.Block(index);
}

void* Command::GetReply(std::uint32_t index) const {
    return replies_.Block(index);
}

std::uint32_t Command::GetParameterLength(std::uint32_t index) const {
    return parameters_.Length(index);
}

std::uint32_t Command::GetReplyLength(std::uint32_t index) const {
    return replies_.Length(index);
}

void* Command::TakeParameter(std::uint32_t index, std::uint32_t* length) {
    return parameters_.Take(index, length);
}

void* Command::TakeReply(std::uint32_t index, std::uint32_t* length) {
    return replies_.Take(index, length);
}

// Besides the items, the code, timeout and flags return to their initial values, so the Command
// can be filled as a new request.
void Command::ClearParameters() {
    parameters_ = ItemList();
    code_ = 0;
    timeoutMs_ = kDefaultTimeoutMs;
    flags_ = 0;
}

void Command::ClearReplies() {
    replies_ = ItemList();
    result_ = 0;
}

// ---------------------------------------------------------------------------
// Fields

void Command::SetLocalName(const char* name) {
    localName_ = CopyText(name);
}

void Command::SetRemoteName(const char* name) {
    remoteName_ = CopyText(name);
}

std::string Command::GetLocalBaseName() const {
    return BaseNameOf(localName_.get());
}

std::string Command::GetRemoteBaseName() const {
    return BaseNameOf(remoteName_.get());
}

// Relaxed order is enough because each caller only needs a distinct value, not ordering with other
// memory.
void Command::AssignSequence() {
    sequence_ = requestSequence.fetch_add(1, std::memory_order_relaxed);
}
