// Command.h - one request together with its reply, and the item heap.
//
// A Command carries a code, a result, two lists of opaque byte items
// (parameters travel with the request, replies with the reply), the local
// and remote node names, the sequence number that ties a reply to its
// request, a timeout, flags and a tag. It serialises itself into queue
// messages (divize32/MessageFormat.h) and loads itself back from them.
//
// Ownership: a Command owns both lists' arrays, every item block and both
// names. Item blocks come from the item heap (AllocateItemBuffer /
// FreeItemBuffer): a block given to Attach* must come from it, a block
// obtained with Take* goes back to it. The encoding into queue messages and
// back lives in CommandCodec.cpp.
//
// Out of memory: a block the item heap or the queue library refuses is a 0
// or null result (Add*, Parse*, Build*); the arrays and names are the
// Command's own allocations and throw std::bad_alloc, leaking nothing.
//
// Limits: a list holds at most kMaxItems items; an append beyond refuses and
// returns 0. A message the 16-bit header fields cannot describe (more than
// 65535 items, or names and length table ending after byte 65535, or more
// than 2^32 - 1 bytes in all) is not built: the builders return null.
//
// Thread-safety: none; one thread uses a Command at a time. The request
// sequence counter behind AssignSequence is atomic, so Commands built on
// several threads never share a number.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// Item heap.
// A block of `size` bytes (a zero-byte request still gives a distinct
// block), or null when the heap refuses.
void* AllocateItemBuffer(std::uint32_t size);
// Returns a block to the item heap; null is accepted and ignored.
void FreeItemBuffer(void* block);

// 1 when bit 0 of the message's kind is set (a reply), else 0.
int IsReplyMessage(const void* message);
// 1 when bit 0 of the message's kind is clear (a request), else 0.
int IsRequestMessage(const void* message);

class Command {
public:
    static constexpr std::uint32_t kDefaultTimeoutMs = 15000;
    static constexpr std::uint32_t kMaxItems = 65535;

    // flags bits.
    static constexpr std::uint32_t DeferReply = 1;         // the handler answers later (SendReply)
    static constexpr std::uint32_t ReleaseParameters = 2;  // free each parameter once copied into a request

    explicit Command(std::int32_t code);
    // A deep copy; std::bad_alloc when an allocation fails, the item heap's
    // refusal included (nothing leaks).
    Command(const Command& other);
    Command& operator=(const Command&) = delete;
    virtual ~Command() = default;

    // Builds the reply message (kind 1): this Command's sequence (the
    // request's), its result as the code, its reply items. Null when the
    // message cannot be allocated or described. Caller owns the message.
    virtual void* BuildReplyMessage();
    // Builds the request message (kind 0) and takes the next sequence number
    // first, whether or not the message can be built. Null when it cannot be
    // allocated or described; the parameters are then kept.
    virtual void* BuildRequestMessage();
    // Called once by the sending node when a sent request ends (reply,
    // timeout or failure); result is set by then. Does nothing here.
    virtual void OnComplete();

    // Loads code, sequence, tag, names and parameters from a request
    // message of totalLength bytes. Clears the parameters first. 0 when the
    // message is a reply or is malformed (names, table or items outside
    // totalLength, a name field without its NUL) or an item cannot be
    // copied; the Command then holds no parameters.
    int ParseRequest(const void* message);
    // Loads result, tag, names and reply items from the reply to this
    // Command. Clears the replies first. 0 when the message is a request,
    // carries another sequence, or is malformed as above.
    int ParseReply(const void* message);

    // Items. An index at or beyond the count is out of range.
    // Attach*: the Command takes the block (from the item heap). 1, or 0 when
    // the list is full; the block then stays the caller's.
    int AttachParameter(void* block, std::uint32_t length);
    int AttachReply(void* block, std::uint32_t length);
    // Add*: appends a copy of the bytes. 1, or 0 when the list is full or the
    // item heap refuses the block; nothing changes then.
    int AddParameter(const void* bytes, std::uint32_t length);
    int AddReply(const void* bytes, std::uint32_t length);
    void* GetParameter(std::uint32_t index) const;
    void* GetReply(std::uint32_t index) const;
    std::uint32_t GetParameterLength(std::uint32_t index) const;
    std::uint32_t GetReplyLength(std::uint32_t index) const;
    std::uint32_t GetParameterCount() const { return parameters_.Count(); }
    std::uint32_t GetReplyCount() const { return replies_.Count(); }
    // The caller owns the block afterwards; the slot is emptied but the count
    // stays. Out of range: length 0, null.
    void* TakeParameter(std::uint32_t index, std::uint32_t* length);
    void* TakeReply(std::uint32_t index, std::uint32_t* length);
    // Drops every parameter and resets code, timeoutMs and flags.
    void ClearParameters();
    // Drops every reply item and resets result.
    void ClearReplies();

    // Fields.
    std::int32_t GetCode() const { return code_; }
    void SetCode(std::int32_t value) { code_ = value; }
    std::int32_t GetResult() const { return result_; }
    void SetResult(std::int32_t value) { result_ = value; }
    const char* GetLocalName() const { return localName_.get(); }
    const char* GetRemoteName() const { return remoteName_.get(); }
    void SetLocalName(const char* name);
    void SetRemoteName(const char* name);
    // A new text: the name cut before its first "::"; a single ':' never
    // cuts. An unset name gives an empty text.
    std::string GetLocalBaseName() const;
    std::string GetRemoteBaseName() const;
    void AssignSequence();
    std::uint32_t GetSequence() const { return sequence_; }
    std::uint32_t GetTimeoutMs() const { return timeoutMs_; }
    void SetTimeoutMs(std::uint32_t value) { timeoutMs_ = value; }
    std::uint32_t GetFlags() const { return flags_; }
    void SetFlags(std::uint32_t value) { flags_ = value; }
    std::uint32_t GetTag() const { return tag_; }
    void SetTag(std::uint32_t value) { tag_ = value; }

    // Entries in each array of a list (16 x (count / 16 + 1)).
    std::uint32_t GetParameterCapacity() const { return parameters_.Capacity(); }
    std::uint32_t GetReplyCapacity() const { return replies_.Capacity(); }

protected:
    // Both builders share one writer; the kind distinguishes them.
    void* BuildMessage(std::uint8_t kind, bool request);

private:
    struct ItemBlockDeleter {
        void operator()(void* block) const { FreeItemBuffer(block); }
    };
    using ItemBlock = std::unique_ptr<void, ItemBlockDeleter>;

    // One list: parallel arrays of lengths and blocks, owning every block.
    class ItemList {
    public:
        // Empty, with the arrays a list of `room` items has.
        explicit ItemList(std::uint32_t room = 0);
        // A deep copy, with the capacity its count calls for.
        ItemList(const ItemList& other);
        ItemList(ItemList&&) noexcept = default;
        ItemList& operator=(ItemList&&) noexcept = default;

        std::uint32_t Count() const { return count_; }
        std::uint32_t Capacity() const { return capacity_; }
        void* Block(std::uint32_t index) const { return index < count_ ? blocks_[index].get() : nullptr; }
        std::uint32_t Length(std::uint32_t index) const { return index < count_ ? lengths_[index] : 0; }
        // Takes `block` on success only.
        int Append(void* block, std::uint32_t length);
        int AddCopy(const void* bytes, std::uint32_t length);
        void* Take(std::uint32_t index, std::uint32_t* length);

    private:
        std::uint32_t count_ = 0;
        std::uint32_t capacity_ = 0;
        std::unique_ptr<std::uint32_t[]> lengths_;
        std::unique_ptr<ItemBlock[]> blocks_;
    };
    // Replaces `list` by the message's items; false (list untouched) when the
    // item heap refuses a copy.
    static bool LoadItems(ItemList& list, const void* message);

    std::int32_t code_;
    std::int32_t result_ = 0;
    ItemList parameters_;
    ItemList replies_;
    std::unique_ptr<char[]> localName_;
    std::unique_ptr<char[]> remoteName_;
    std::uint32_t sequence_ = 0;
    std::uint32_t timeoutMs_ = kDefaultTimeoutMs;
    std::uint32_t flags_ = 0;
    std::uint32_t tag_ = 0;
};

// A Command whose messages carry kinds 2 (request) and 3 (reply); a node
// answers kind 2 on its own with an empty acknowledgement.
class SendAuthorizationCommand : public Command {
public:
    explicit SendAuthorizationCommand(std::int32_t commandCode) : Command(commandCode) {}
    void* BuildReplyMessage() override;
    void* BuildRequestMessage() override;
};
