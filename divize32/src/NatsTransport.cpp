/*
 * Carries node traffic over NATS: each node subscribes to a request subject and a reply subject
 * made from its qualified name, and each base name has one listing subscription that answers other
 * processes' ListNodes. Connection() connects lazily from DIVIZE_URL and related variables under
 * connectionLock_ held exclusively; the node and send calls hold it shared, and Stop takes it
 * exclusively to unsubscribe, close, wait for running handlers and destroy. Incoming messages
 * reach the static libnats handlers, which find the transport through gTransport, count themselves
 * in gHandlersRunning and hand sound frames to the delivery loop. Enqueue publishes with a status
 * inbox as reply subject and flushes, so a no-responders status or a permission error marks the
 * send refused. mutex_ guards nodes_ and listings_.
 */
#include "NatsTransport.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "FrameReader.h"
#include "NameList.h"
#include "SystemNames.h"
#include "divize32/MessageFormat.h"

namespace divize {
namespace {

// The transport the libnats handlers reach, and how many of them run. Both
// trivially destructible, so a late handler finds them intact.
std::atomic<NatsTransport*> gTransport{nullptr};
// Stop waits for this to reach zero after closing, before it destroys the connection.
std::atomic<int> gHandlersRunning{0};

// Caps on what one ListNodes call keeps from other processes' answers: a number of names and their
// bytes, NULs included.
constexpr std::size_t kMaxListedNames = 1u << 20;
constexpr std::size_t kMaxListedBytes = 16u << 20;
// Largest answer OnListRequest publishes at once; a single longer name still goes out alone.
constexpr std::size_t kListAnswerChunk = 256u << 10;

// Flushed so each line appears at once, whatever the buffering of standard error.
void Report(const std::string& text) {
    std::fprintf(stderr, "divize32: %s\n", text.c_str());
    std::fflush(stderr);
}

// Adds the thread's last libnats error text when it says more than the status text alone.
std::string Describe(natsStatus status) {
    std::string text = natsStatus_GetText(status);
    if (const char* detail = nats_GetLastError(nullptr); detail != nullptr && *detail != '\0' && text != detail) {
        text += std::string(" (") + detail + ")";
    }
    return text;
}

// libnats starts threads of its own; they inherit the caller's signal mask,
// and signals meant for the application must never land on them.
class SignalsBlocked {
public:
    // Blocks every signal on the calling thread for the scope; threads that libnats creates
    // meanwhile inherit the full mask.
    SignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous_);
    }
    // Restores the mask the caller had.
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t previous_;
};

// Counts a libnats handler for Stop, which waits until none runs.
class HandlerScope {
public:
    // Counts itself before reading gTransport. Stop clears gTransport and then waits for the count
    // to reach zero, so a handler that saw a non-null transport is always waited for.
    HandlerScope() : transport_(nullptr) {
        gHandlersRunning.fetch_add(1);
        transport_ = gTransport.load();
    }
    ~HandlerScope() { gHandlersRunning.fetch_sub(1); }
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;
    NatsTransport* Transport() const { return transport_; }

private:
    NatsTransport* transport_;
};

// Example: base "svc" on system "h1" gives "divize.q.h1.svc" for requests and "divize.a.h1.svc"
// for replies. Each part goes through SubjectToken, so a dot in a name cannot add a subject level.
std::string RequestSubject(const QualifiedName& name, bool reply) {
    return std::string(reply ? "divize.a." : "divize.q.") + NatsTransport::SubjectToken(name.system) + "." +
           NatsTransport::SubjectToken(name.base);
}

std::string ListSubject(const std::string& base) { return "divize.l." + NatsTransport::SubjectToken(base); }

// The per-system prefix that the connection is given as its custom inbox prefix and that the
// status and listing inboxes below extend.
std::string InboxPrefix() { return "divize.i." + NatsTransport::SubjectToken(CurrentSystem()); }

// A unique token for this process's inboxes.
std::string UniqueToken() {
    natsInbox* inbox = nullptr;
    std::string token;
    if (natsInbox_Create(&inbox) == NATS_OK) {
        const char* text = inbox;
        // Keeps only the part after the last dot of a fresh libnats inbox name.
        const char* dot = std::strrchr(text, '.');
        token = dot != nullptr ? dot + 1 : text;
        natsInbox_Destroy(inbox);
    }
    // Falls back to the process id when libnats gives no inbox.
    if (token.empty()) token = std::to_string(static_cast<unsigned long>(getpid()));
    return token;
}

// Splits at commas and trims spaces and tabs; blank pieces are dropped, e.g. " x , ,y" gives "x"
// and "y".
std::vector<std::string> SplitUrls(const char* text) {
    std::vector<std::string> urls;
    std::string current;
    for (const char* p = text;; ++p) {
        if (*p == ',' || *p == '\0') {
            const std::size_t first = current.find_first_not_of(" \t");
            const std::size_t last = current.find_last_not_of(" \t");
            // `last` is valid whenever `first` is, since both find at least the same non-blank
            // byte.
            if (first != std::string::npos) urls.push_back(current.substr(first, last - first + 1));
            current.clear();
            if (*p == '\0') break;
        } else {
            current += *p;
        }
    }
    return urls;
}

// An unset variable and an empty one both count as absent.
const char* Variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// The message with `source` as its source name, laid out as the format
// describes; null when the result would not fit the format.
void* WithSource(const void* message, const std::string& source) {
    // Reads target, item count, length table and data offsets from the original, then lays out
    // header, new source, target, length table and item data back to back.
    const char* target = static_cast<const char*>(message) + wire::GetU16(message, wire::kTargetOffset);
    const std::size_t targetLength = std::strlen(target) + 1;
    const std::uint16_t count = wire::GetU16(message, wire::kItemCount);
    const std::uint16_t tableOffset = wire::GetU16(message, wire::kLengthTableOffset);
    const std::uint16_t dataOffset = wire::GetU16(message, wire::kItemDataOffset);
    std::uint64_t itemBytes = 0;
    // Summed in 64 bits, so many large items cannot wrap the total.
    for (std::uint16_t i = 0; i < count; ++i) itemBytes += wire::GetU32(message, tableOffset + 4u * i);
    // The header keeps its length-table flag when the original had one, even with zero items.
    const bool table = count != 0 || tableOffset != 0;
    const std::uint64_t sourceLength = source.size() + 1;
    const std::uint64_t newData = wire::kHeaderLength + sourceLength + targetLength + 4ull * count;
    const std::uint64_t newTotal = newData + itemBytes;
    // The source length and the start of the item data must fit the format's 16-bit fields, and
    // the whole must stay within a frame; e.g. a 70000-byte source gives null.
    if (sourceLength > 0xFFFF || newData > 0xFFFF || newTotal > FrameReader::kMaxFrameLength) return nullptr;
    auto* out = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(newTotal)));
    if (out == nullptr) return nullptr;
    const auto* in = static_cast<const std::uint8_t*>(message);
    wire::Header header;
    header.totalLength = static_cast<std::uint32_t>(newTotal);
    header.kind = in[wire::kKind];
    header.tag = in[wire::kTag];
    header.sourceLength = static_cast<std::uint16_t>(sourceLength);
    header.targetLength = static_cast<std::uint16_t>(targetLength);
    header.code = wire::GetI32(message, wire::kCode);
    header.itemCount = count;
    header.sequence = wire::GetU32(message, wire::kSequence);
    header.lengthTable = table;
    wire::WriteHeader(out, header);
    std::uint8_t* p = out + wire::kHeaderLength;
    std::memcpy(p, source.c_str(), sourceLength);
    p += sourceLength;
    std::memcpy(p, target, targetLength);
    p += targetLength;
    // With no items nothing follows the target, so the original table and data offsets are not
    // read.
    if (count != 0) {
        std::memcpy(p, in + tableOffset, 4u * count);
        p += 4u * count;
        std::memcpy(p, in + dataOffset, static_cast<std::size_t>(itemBytes));
    }
    return out;
}

}  // namespace

// Keeps letters, digits, '_' and '-' and writes every other byte as '%' and two upper-case hex
// digits, e.g. "a.b" becomes "a%2Eb". No token can hold a '.', '*' or '>' that NATS would read as
// a level or a wildcard.
std::string NatsTransport::SubjectToken(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string token;
    token.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-';
        if (plain) {
            token += ch;
        } else {
            token += '%';
            token += kHex[c >> 4];
            token += kHex[c & 0x0F];
        }
    }
    return token;
}

NatsTransport::~NatsTransport() { Stop(); }

// The caller holds connectionLock_ exclusively; an existing connection is returned at once.
bool NatsTransport::ConnectLocked() {
    if (connection_ != nullptr) return true;
    const char* urlText = Variable("DIVIZE_URL");
    // Without DIVIZE_URL there is no fleet transport: false, with nothing reported.
    if (urlText == nullptr) return false;
    const std::vector<std::string> urls = SplitUrls(urlText);
    if (urls.empty()) {
        Report(std::string("DIVIZE_URL names no server: \"") + urlText + "\"");
        return false;
    }
    std::vector<const char*> servers;
    // `servers` points into `urls`, which lives until the end of this function.
    for (const std::string& url : urls) servers.push_back(url.c_str());

    natsOptions* options = nullptr;
    if (natsOptions_Create(&options) != NATS_OK) {
        Report("cannot create the NATS connection options: " + Describe(NATS_NO_MEMORY));
        return false;
    }
    const std::string system = CurrentSystem();
    const std::string inboxPrefix = InboxPrefix();
    const std::string clientName = "divize32 " + system + " " + std::to_string(static_cast<long>(getpid()));
    // Names the setting being applied, so the single error report below says which one failed.
    std::string step = "the server list";
    natsStatus s = natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size()));
    if (s == NATS_OK) s = natsOptions_SetName(options, clientName.c_str());
    // Reconnects without limit, with 250 ms between attempts.
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(options, -1);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(options, 250);
    // Pings every 2 s, and at most two pings may go unanswered before the connection counts as
    // lost.
    if (s == NATS_OK) s = natsOptions_SetPingInterval(options, 2000);
    if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(options, 2);
    // Handlers run on libnats's shared delivery threads rather than on one thread per
    // subscription.
    if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(options, true);
    if (s == NATS_OK) s = natsOptions_SetCustomInboxPrefix(options, inboxPrefix.c_str());
    if (s == NATS_OK) {
        s = natsOptions_SetDisconnectedCB(
            options,
            [](natsConnection*, void*) {
                // Nothing is reported once Stop has cleared gTransport.
                HandlerScope scope;
                if (scope.Transport() != nullptr) Report("lost the connection to the NATS server; reconnecting");
            },
            nullptr);
    }
    if (s == NATS_OK) {
        s = natsOptions_SetReconnectedCB(
            options,
            [](natsConnection* nc, void*) {
                char url[256] = {};
                natsConnection_GetConnectedUrl(nc, url, sizeof url);
                Report(std::string("reconnected to the NATS server ") + url);
            },
            nullptr);
    }
    if (s == NATS_OK) {
        s = natsOptions_SetErrorHandler(
            options,
            [](natsConnection*, natsSubscription*, natsStatus error, void*) {
                // A flood (slow consumer) calls this for every message
                // dropped: the 1st, 2nd, 4th ... are reported. The
                // connection's error text is not read here: the reader
                // thread rewrites it when the next error arrives, while this
                // runs on the callback thread. Refused subjects are named
                // by the operation they refuse.
                static std::atomic<std::uint64_t> errors{0};
                const std::uint64_t seen = errors.fetch_add(1) + 1;
                // A power of two has a single bit set, so seen & (seen - 1) is zero only for it: 8
                // is 1000 and 7 is 0111.
                if ((seen & (seen - 1)) != 0) return;
                Report(std::string("NATS: ") + natsStatus_GetText(error) + " (" + std::to_string(seen) +
                       " errors so far)");
            },
            nullptr);
    }
    // Each optional variable is read through Variable, so an empty value counts as unset.
    if (s == NATS_OK && Variable("DIVIZE_NATS_CREDS") != nullptr) {
        step = std::string("the credentials file ") + Variable("DIVIZE_NATS_CREDS") + " (DIVIZE_NATS_CREDS)";
        s = natsOptions_SetUserCredentialsFromFiles(options, Variable("DIVIZE_NATS_CREDS"), nullptr);
    }
    if (s == NATS_OK && Variable("DIVIZE_NATS_NKEY") != nullptr) {
        step = "the NKey (DIVIZE_NATS_NKEY, DIVIZE_NATS_NKEY_SEED)";
        // An NKey without its seed fails as an invalid argument and is reported under this step.
        s = Variable("DIVIZE_NATS_NKEY_SEED") == nullptr
                ? NATS_INVALID_ARG
                : natsOptions_SetNKeyFromSeed(options, Variable("DIVIZE_NATS_NKEY"), Variable("DIVIZE_NATS_NKEY_SEED"));
    }
    if (s == NATS_OK && Variable("DIVIZE_NATS_CA") != nullptr) {
        step = std::string("the CA certificates ") + Variable("DIVIZE_NATS_CA") + " (DIVIZE_NATS_CA)";
        // A CA file turns TLS on before the trusted certificates are loaded.
        s = natsOptions_SetSecure(options, true);
        if (s == NATS_OK) s = natsOptions_LoadCATrustedCertificates(options, Variable("DIVIZE_NATS_CA"));
    }
    if (s == NATS_OK && (Variable("DIVIZE_NATS_CERT") != nullptr || Variable("DIVIZE_NATS_KEY") != nullptr)) {
        step = "the client certificate (DIVIZE_NATS_CERT, DIVIZE_NATS_KEY)";
        // Certificate and key come as a pair; either one alone fails here.
        s = Variable("DIVIZE_NATS_CERT") == nullptr || Variable("DIVIZE_NATS_KEY") == nullptr
                ? NATS_INVALID_ARG
                : natsOptions_LoadCertificatesChain(options, Variable("DIVIZE_NATS_CERT"), Variable("DIVIZE_NATS_KEY"));
    }
    // Any failed setting ends here: the options are freed and no connection is made.
    if (s != NATS_OK) {
        Report("cannot use " + step + " for the NATS connection: " + Describe(s));
        natsOptions_Destroy(options);
        return false;
    }
    natsConnection* connection = nullptr;
    {
        // libnats's connection threads start inside Connect, so they inherit the fully blocked
        // mask.
        SignalsBlocked blocked;
        s = natsConnection_Connect(&connection, options);
    }
    natsOptions_Destroy(options);
    if (s != NATS_OK) {
        Report(std::string("cannot connect to the NATS servers ") + urlText + " (DIVIZE_URL): " + Describe(s));
        return false;
    }
    // This process's status inbox, "<inbox prefix>.<token>.s". Enqueue names it as the reply
    // subject, so no-responders statuses arrive here.
    const std::string prefix = inboxPrefix + "." + UniqueToken() + ".s";
    natsSubscription* status = nullptr;
    {
        SignalsBlocked blocked;
        s = natsConnection_SubscribeSync(&status, connection, prefix.c_str());
    }
    if (s != NATS_OK) {
        Report("cannot subscribe to this process's inbox " + prefix + " on the NATS server: " + Describe(s));
        natsConnection_Destroy(connection);
        return false;
    }
    // Stored only after every step has succeeded, so a failed attempt leaves the transport
    // unconnected and a later call tries again.
    connection_ = connection;
    status_ = status;
    statusPrefix_ = prefix;
    // From here on the libnats handlers reach this transport.
    gTransport.store(this);
    // The connection set up the TLS library, whose own exit handler frees
    // it; this one, registered later, runs first and closes the connection
    // while it still can.
    static std::once_flag registered;
    // Registered once per process, even when the transport connects again after a Stop.
    std::call_once(registered, [] { std::atexit(CloseAtExit); });
    return true;
}

// Stops for good, so no new connection is made while the process exits.
void NatsTransport::CloseAtExit() {
    if (NatsTransport* transport = gTransport.load()) transport->Stop(true);
}

natsConnection* NatsTransport::Connection() {
    // Once closedForGood_ is set, no connection is made again.
    if (closedForGood_.load()) return nullptr;
    {
        // Fast path under the shared lock; only a missing connection takes the exclusive lock to
        // connect.
        std::shared_lock<std::shared_mutex> shared(connectionLock_);
        if (connection_ != nullptr) return connection_;
    }
    std::unique_lock<std::shared_mutex> exclusive(connectionLock_);
    // closedForGood_ is checked again under the exclusive lock, since Stop(true) may have run
    // between the two locks.
    return !closedForGood_.load() && ConnectLocked() ? connection_ : nullptr;
}

void NatsTransport::Stop(bool forGood) {
    // Set before the lock is taken, so a Connection() that is waiting for the lock sees it and
    // does not reconnect.
    if (forGood) closedForGood_.store(true);
    std::unique_lock<std::shared_mutex> exclusive(connectionLock_);
    if (connection_ == nullptr) return;
    {
        orvane::MutexLock lock(mutex_);
        for (auto& entry : nodes_) Unsubscribe(entry.second);
        nodes_.clear();
        for (auto& entry : listings_) natsSubscription_Destroy(entry.second.subscription);
        listings_.clear();
    }
    // Cleared before closing, so handlers that start from now on find no transport and only free
    // their message.
    gTransport.store(nullptr);
    natsSubscription_Destroy(status_);
    status_ = nullptr;
    natsConnection_Close(connection_);
    while (gHandlersRunning.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    natsConnection_Destroy(connection_);
    connection_ = nullptr;
}

// Each pointer is set to null after its release, so a second call on the same node does nothing.
void NatsTransport::Unsubscribe(NodeSubscriptions& node) {
    for (natsSubscription** sub : {&node.requests, &node.replies}) {
        if (*sub == nullptr) continue;
        natsSubscription_Unsubscribe(*sub);
        natsSubscription_Destroy(*sub);
        *sub = nullptr;
    }
}

void NatsTransport::OnNodeMessage(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
    HandlerScope scope;
    // The closure is the node's handle packed into a pointer, not a pointer to anything.
    const auto handle = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(closure));
    const char* data = natsMsg_GetData(msg);
    const int length = natsMsg_GetDataLength(msg);
    const char* reply = natsMsg_GetReply(msg);
    NatsTransport* transport = scope.Transport();
    if (length == 0) {
        // A probe of the name (CreateNode elsewhere): the name is taken.
        if (reply != nullptr && *reply != '\0' && transport != nullptr) natsConnection_Publish(nc, reply, nullptr, 0);
    } else if (transport != nullptr) {
        const auto size = static_cast<std::uint32_t>(length);
        // Bytes from other processes are checked as a whole frame before they are copied, so the
        // delivery loop only gets sound messages.
        if (!FrameReader::IsSoundFrame(data, size)) {
            static std::atomic<std::uint64_t> garbage{0};
            const std::uint64_t seen = garbage.fetch_add(1) + 1;
            if ((seen & (seen - 1)) == 0) {
                Report("dropped a malformed message of " + std::to_string(length) + " bytes from the NATS subject " +
                       natsMsg_GetSubject(msg) + " (" + std::to_string(seen) + " so far)");
            }
        } else if (void* copy = std::malloc(size); copy != nullptr) {
            std::memcpy(copy, data, size);
            // On success the delivery loop owns the copy; on refusal it is freed here.
            if (!transport->delivery_.Inject(handle, copy)) {
                std::free(copy);
                static std::atomic<std::uint64_t> dropped{0};
                const std::uint64_t seen = dropped.fetch_add(1) + 1;
                if ((seen & (seen - 1)) == 0) {
                    Report("dropped a message for " + std::string(natsMsg_GetSubject(msg)) +
                           ": the node is gone, or the messages waiting for delivery hold their 32 MiB (" +
                           std::to_string(seen) + " dropped so far)");
                }
            }
        }
    }
    // Every path frees the libnats message, including probes and dropped messages.
    natsMsg_Destroy(msg);
}

void NatsTransport::OnListRequest(natsConnection* nc, natsSubscription*, natsMsg* msg, void*) {
    HandlerScope scope;
    NatsTransport* transport = scope.Transport();
    const char* reply = natsMsg_GetReply(msg);
    const int length = natsMsg_GetDataLength(msg);
    // Requests without a reply subject, empty ones, ones over 4096 bytes, and any that arrive
    // after Stop are ignored.
    if (transport != nullptr && reply != nullptr && *reply != '\0' && length > 0 && length <= 4096) {
        const std::string base(natsMsg_GetData(msg), static_cast<std::size_t>(length));
        // A base with an embedded NUL matches no node's base, so it gets no answer.
        if (base.find('\0') == std::string::npos) {
            const std::string names = transport->LocalNamesOf(base);
            // Whole names per answer, each answer at most a chunk.
            std::size_t start = 0;
            // An empty list publishes nothing, so an asker with no matching node hears only from
            // other processes.
            while (start < names.size()) {
                std::size_t end = start;
                while (end < names.size()) {
                    // Every name in `names` ends with a NUL, so `next` is always the position just
                    // past one.
                    const std::size_t next = names.find('\0', end) + 1;
                    // An answer closes before a name that would take it past kListAnswerChunk, but
                    // always holds at least one name, e.g. a 300 KiB name goes out alone.
                    if (next - start > kListAnswerChunk && end > start) break;
                    end = next;
                }
                natsConnection_Publish(nc, reply, names.data() + start, static_cast<int>(end - start));
                start = end;
            }
        }
    }
    natsMsg_Destroy(msg);
}

// The qualified names of this process's nodes with that base, each followed by a NUL.
std::string NatsTransport::LocalNamesOf(const std::string& base) {
    std::string names;
    orvane::MutexLock lock(mutex_);
    for (const auto& entry : nodes_) {
        if (entry.second.base == base) names.append(entry.second.qualified).push_back('\0');
    }
    return names;
}

// Order: qualify, connect, check the local table, probe the servers for another holder, create the
// node in the delivery loop, subscribe, check permissions, then record it. Each failure undoes the
// steps before it.
std::uint32_t NatsTransport::CreateNode(const char* name, void* context, DivizeNodeCallback callback) {
    if (callback == nullptr) return 0;
    const std::optional<QualifiedName> qualified = Qualify(name, CurrentSystem());
    if (!qualified) return 0;
    const std::string full = qualified->base + "::" + qualified->system;
    natsConnection* nc = Connection();
    if (nc == nullptr) return 0;
    std::shared_lock<std::shared_mutex> shared(connectionLock_);
    // The connection may have been closed or replaced between Connection() and the shared lock;
    // then the call fails rather than use it.
    if (connection_ != nc) return 0;
    {
        orvane::MutexLock lock(mutex_);
        // Keyed by the name as passed, so "svc" and "svc::h" are different keys here; the server
        // probe below still finds the clash, since both map to one subject.
        if (nodes_.count(name) != 0) return 0;
    }
    const std::string requests = RequestSubject(*qualified, false);
    const std::string replies = RequestSubject(*qualified, true);
    // Anybody subscribed to the node's subject answers an empty probe.
    natsMsg* answer = nullptr;
    natsStatus probe;
    {
        SignalsBlocked blocked;  // the first request starts libnats's reply handling
        // Only NATS_NO_RESPONDERS, meaning no subscriber holds the subject, lets the name be
        // created.
        probe = natsConnection_Request(&answer, nc, requests.c_str(), nullptr, 0, kProbeTimeoutMs);
    }
    natsMsg_Destroy(answer);
    // A timeout can also be the server dropping a request these credentials may not publish;
    // Forbidden tells the two apart by the error text.
    if (probe == NATS_TIMEOUT && Forbidden(nc, requests)) {
        Report("node " + full + ": the NATS server refuses these credentials the subjects of this name");
        return 0;
    }
    if (probe == NATS_OK || probe == NATS_TIMEOUT) {
        Report("node " + full + ": the name is taken on the NATS servers (subject " + requests +
               (probe == NATS_OK ? " answered)" : " has a subscriber that does not answer)"));
        return 0;
    }
    if (probe != NATS_NO_RESPONDERS) {
        Report("node " + full + ": cannot ask the NATS servers whether the name is free: " + Describe(probe));
        return 0;
    }
    // The node's handle becomes the closure of both subscriptions.
    const std::uint32_t handle = delivery_.CreateDetachedNode(name, context, callback);
    if (handle == 0) return 0;
    NodeSubscriptions node;
    node.qualified = full;
    node.base = qualified->base;
    node.handle = handle;
    void* closure = reinterpret_cast<void*>(static_cast<std::uintptr_t>(handle));
    natsStatus s;
    {
        SignalsBlocked blocked;
        s = natsConnection_Subscribe(&node.requests, nc, requests.c_str(), OnNodeMessage, closure);
        if (s == NATS_OK) s = natsConnection_Subscribe(&node.replies, nc, replies.c_str(), OnNodeMessage, closure);
    }
    // Each subscription may hold kPendingMessages messages and twice the largest frame in bytes
    // before libnats drops further ones.
    if (s == NATS_OK) s = natsSubscription_SetPendingLimits(node.requests, kPendingMessages, 2 * FrameReader::kMaxFrameLength);
    if (s == NATS_OK) s = natsSubscription_SetPendingLimits(node.replies, kPendingMessages, 2 * FrameReader::kMaxFrameLength);
    natsSubscription* listing = nullptr;
    bool newListing = false;
    if (s == NATS_OK) {
        orvane::MutexLock lock(mutex_);
        // Only looked up here; a race with another CreateNode of the same base is settled when the
        // node is recorded.
        const auto it = listings_.find(node.base);
        if (it == listings_.end()) {
            newListing = true;
        }
    }
    if (s == NATS_OK && newListing) {
        SignalsBlocked blocked;
        s = natsConnection_Subscribe(&listing, nc, ListSubject(node.base).c_str(), OnListRequest, nullptr);
    }
    // The server checks permissions when it receives the subscriptions and
    // answers a refusal before the PONG of this flush.
    if (s == NATS_OK) s = natsConnection_FlushTimeout(nc, kFlushTimeoutMs);
    const char* lastError = nullptr;
    // Only a permission error that quotes one of this node's two subjects counts; a refusal left
    // over for another subject is ignored.
    if (s == NATS_OK && natsConnection_GetLastError(nc, &lastError) == NATS_NOT_PERMITTED && lastError != nullptr &&
        (std::strstr(lastError, ("\"" + requests + "\"").c_str()) != nullptr ||
         std::strstr(lastError, ("\"" + replies + "\"").c_str()) != nullptr)) {
        Report("node " + full + ": the NATS server refuses these credentials the subjects of this name (" +
               lastError + ")");
        s = NATS_NOT_PERMITTED;
    }
    // Undone in reverse order: the node's subscriptions, a new listing, then the node in the
    // delivery loop.
    if (s != NATS_OK) {
        if (s != NATS_NOT_PERMITTED) Report("node " + full + ": cannot subscribe on the NATS server: " + Describe(s));
        Unsubscribe(node);
        if (listing != nullptr) {
            natsSubscription_Unsubscribe(listing);
            natsSubscription_Destroy(listing);
        }
        delivery_.DeleteNode(name);
        return 0;
    }
    orvane::MutexLock lock(mutex_);
    // operator[] creates the entry again if a DeleteNode of the last node of this base removed it
    // meanwhile.
    Listing& entry = listings_[node.base];
    if (listing != nullptr) {
        if (entry.subscription == nullptr) {
            entry.subscription = listing;
        } else {
            // Another node of the same base subscribed meanwhile.
            natsSubscription_Unsubscribe(listing);
            natsSubscription_Destroy(listing);
        }
    }
    // Counts the nodes that share the listing; DeleteNode drops the listing when the count reaches
    // zero.
    ++entry.nodes;
    nodes_.emplace(name, node);
    return handle;
}

bool NatsTransport::DeleteNode(const char* name) {
    if (name == nullptr) return false;
    // Held shared, so Stop cannot destroy these subscriptions while they are released here.
    std::shared_lock<std::shared_mutex> shared(connectionLock_);
    NodeSubscriptions node;
    natsSubscription* listing = nullptr;
    {
        orvane::MutexLock lock(mutex_);
        const auto it = nodes_.find(name);
        if (it == nodes_.end()) return false;
        node = it->second;
        // Taken out of both tables under mutex_; the network calls come after the lock is
        // released.
        nodes_.erase(it);
        const auto entry = listings_.find(node.base);
        if (entry != listings_.end() && --entry->second.nodes <= 0) {
            listing = entry->second.subscription;
            listings_.erase(entry);
        }
    }
    Unsubscribe(node);
    if (listing != nullptr) {
        natsSubscription_Unsubscribe(listing);
        natsSubscription_Destroy(listing);
    }
    // The result is the delivery loop's; the subscriptions are gone either way.
    return delivery_.DeleteNode(name);
}

bool NatsTransport::Forbidden(natsConnection* nc, const std::string& subject) {
    // The server drops a publish these credentials may not make and says
    // so before the flush's PONG; the message is lost, so it is refused.
    const char* lastError = nullptr;
    // Matches only an error that quotes this exact subject, e.g. "divize.q.h1.svc" in double
    // quotes, so a refusal of another subject does not count.
    if (natsConnection_GetLastError(nc, &lastError) != NATS_NOT_PERMITTED || lastError == nullptr ||
        std::strstr(lastError, ("\"" + subject + "\"").c_str()) == nullptr) {
        return false;
    }
    static std::atomic<std::uint64_t> refused{0};
    const std::uint64_t seen = refused.fetch_add(1) + 1;
    if ((seen & (seen - 1)) == 0) {
        Report("the NATS server refuses these credentials to send to " + subject + " (" + lastError + "; " +
               std::to_string(seen) + " refused so far)");
    }
    return true;
}

// Drains every status waiting in the inbox and reports whether any was a no-responders, so no
// stale status is left for the next send.
bool NatsTransport::TakeNoResponders() {
    bool refused = false;
    int pending = 0;
    while (natsSubscription_GetPending(status_, &pending, nullptr) == NATS_OK && pending > 0) {
        natsMsg* msg = nullptr;
        // libnats turns a no-responders status into this result (and no message).
        const natsStatus s = natsSubscription_NextMsg(&msg, status_, 1);
        if (s == NATS_NO_RESPONDERS) refused = true;
        if (msg != nullptr) {
            refused = refused || natsMsg_IsNoResponders(msg);
            natsMsg_Destroy(msg);
        }
        // Any other error stops the draining; what is left is taken by the next call.
        if (s != NATS_OK && s != NATS_NO_RESPONDERS) break;
    }
    return refused;
}

bool NatsTransport::Enqueue(void* message) {
    // The message is freed only when it is accepted; on false the caller still owns it.
    if (message == nullptr) return false;
    const std::uint32_t total = wire::GetU32(message, wire::kTotalLength);
    // Checked as an incoming frame would be, before any of its offsets are read.
    if (total > FrameReader::kMaxFrameLength || !wire::IsWellFormed(message, total)) return false;
    const char* source = static_cast<const char*>(message) + wire::GetU16(message, wire::kSourceOffset);
    const char* target = static_cast<const char*>(message) + wire::GetU16(message, wire::kTargetOffset);
    const std::string system = CurrentSystem();
    const std::optional<QualifiedName> to = Qualify(target, system);
    if (!to) return false;

    // A reply must find its way back: an unqualified source gets the system
    // its node was created on.
    void* rebuilt = nullptr;
    // E.g. source "svc" of a node created as "svc" on system h1 becomes "svc::h1"; a source with
    // no node here gets the current system.
    if (*source != '\0' && std::strstr(source, "::") == nullptr) {
        std::string qualifiedSource;
        {
            orvane::MutexLock lock(mutex_);
            const auto it = nodes_.find(source);
            qualifiedSource = it != nodes_.end() ? it->second.qualified : std::string(source) + "::" + system;
        }
        rebuilt = WithSource(message, qualifiedSource);
        if (rebuilt == nullptr) return false;
    }
    const void* payload = rebuilt != nullptr ? rebuilt : message;
    const std::uint32_t length = wire::GetU32(payload, wire::kTotalLength);
    // The low bit of the kind marks a reply, which goes to the target's reply subject.
    const bool isReply = (wire::GetKind(message) & 1u) != 0;
    const std::string subject = RequestSubject(*to, isReply);

    natsConnection* nc = Connection();
    bool accepted = false;
    if (nc != nullptr) {
        std::shared_lock<std::shared_mutex> shared(connectionLock_);
        // Refused while the connection is not up, or when the message exceeds the server's maximum
        // payload.
        if (connection_ == nc && natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED &&
            static_cast<std::int64_t>(length) <= natsConnection_GetMaxPayload(nc)) {
            // One send with a status reply at a time: the no-responders
            // answer names no message, so it belongs to the only one out.
            std::lock_guard<std::mutex> serial(statusMutex_);
            TakeNoResponders();  // left by a send whose flush failed
            // With the status inbox as reply subject, the server answers with a no-responders
            // status when nobody subscribes to the subject.
            natsStatus s = natsConnection_PublishRequest(nc, subject.c_str(), statusPrefix_.c_str(), payload,
                                                         static_cast<int>(length));
            if (s == NATS_OK) s = natsConnection_FlushTimeout(nc, kFlushTimeoutMs);
            // Accepted only when the flush succeeds, no no-responders status arrived, and no
            // permission error names the subject.
            accepted = s == NATS_OK && !TakeNoResponders() && !Forbidden(nc, subject);
        }
    }
    std::free(rebuilt);
    // Ownership moves to the transport only on acceptance; the rebuilt copy is always freed.
    if (accepted) std::free(message);
    return accepted;
}

std::int32_t NatsTransport::ListNodes(const char* baseName, char* buffer, std::uint32_t bufferSize,
                                      std::uint32_t timeoutMs) {
    natsConnection* nc = Connection();
    if (nc == nullptr) return 0;
    std::shared_lock<std::shared_mutex> shared(connectionLock_);
    if (connection_ != nc) return 0;
    const std::string base = baseName;
    // A fresh inbox for each call, so late answers to an earlier listing cannot mix in.
    const std::string inbox = InboxPrefix() + "." + UniqueToken() + ".l";
    natsSubscription* answers = nullptr;
    natsStatus s;
    {
        SignalsBlocked blocked;
        s = natsConnection_SubscribeSync(&answers, nc, inbox.c_str());
    }
    if (s == NATS_OK) {
        s = natsConnection_PublishRequest(nc, ListSubject(base).c_str(), inbox.c_str(), base.data(),
                                          static_cast<int>(base.size()));
    }
    // Flushed, so the subscription and the request are sent before any answer is awaited.
    if (s == NATS_OK) s = natsConnection_Flush(nc);
    if (s != NATS_OK) {
        Report("cannot ask the NATS servers for the nodes named " + base + ": " + Describe(s));
        natsSubscription_Destroy(answers);
        return 0;
    }
    std::set<std::string> names;
    std::size_t bytes = 0;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool answered = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        // Waits the whole remaining time for the first answer, then at most kListQuietMs for each
        // further one, so the call ends early once the answers stop.
        const std::int64_t wait = answered ? std::min<std::int64_t>(left, kListQuietMs) : left;
        natsMsg* msg = nullptr;
        if (natsSubscription_NextMsg(&msg, answers, wait) != NATS_OK) break;
        // A no-responders status means no process serves this base: the list is empty at once.
        if (natsMsg_IsNoResponders(msg)) {
            natsMsg_Destroy(msg);
            break;
        }
        answered = true;
        const char* data = natsMsg_GetData(msg);
        const std::size_t length = static_cast<std::size_t>(natsMsg_GetDataLength(msg));
        std::size_t start = 0;
        while (start < length) {
            // Split at NULs; a last piece without a NUL is still taken.
            const void* nul = std::memchr(data + start, '\0', length - start);
            const std::size_t end = nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - data) : length;
            const std::string name(data + start, end - start);
            start = end + 1;
            // Answers come from other processes: only names of the asked
            // base, qualified, and within the bounds are taken.
            const std::optional<QualifiedName> q = Qualify(name.c_str(), std::string());
            // Qualify with an empty system, together with the "::" check, refuses names without a
            // system part.
            if (!q || q->base != base || name.find("::") == std::string::npos) continue;
            // Past either cap further names are skipped, but reading goes on until the time is up.
            if (names.size() >= kMaxListedNames || bytes + name.size() + 1 > kMaxListedBytes) continue;
            // Only new names add bytes, so a name that several answers repeat counts once.
            if (names.insert(name).second) bytes += name.size() + 1;
        }
        natsMsg_Destroy(msg);
    }
    natsSubscription_Unsubscribe(answers);
    natsSubscription_Destroy(answers);
    // Written in the same list format as the local answer.
    return WriteNameList(names, buffer, bufferSize);
}

}  // namespace divize
