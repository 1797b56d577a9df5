// Path registrations, request entries and the listener's request queue.
#include "foundation/net/http_server.h"
#include "foundation/utilities.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

// Builds HTTP replies and holds what the server thread shares with other threads: the table from a
// path to the thing that answers it, and the queue of requests waiting to be taken. Registrations
// enter through the listener's register and setDefault methods and leave as copies, under one
// lock. A request entry carries its own answer back: the reply is stored, an event is set, and a
// byte in the entry's pipe wakes the poll that watches it.
const std::string canned404StatusLine = "HTTP/1.0 404 Resource Not Found\r\n";
const std::string canned404Page =
    "<HTML><HEAD><title>Not Found</title></HEAD><BODY>Resource Not Found (Hearth)</BODY></HTML>";

// Built once by a lambda called on the spot, so Content-Length is computed from the body and stays
// right when the text is edited.
const std::string httpServer_tooLargeReply = [] {
    const std::string body = "<html><head><title>Payload Too Large</title></head><body>Payload Too Large</body></html>";
    return "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/html\r\nContent-Length: " + tos(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}();

// Gives free heap memory back to the system; what is still allocated stays, so a caller has to
// free its buffers first.
void httpServer_returnMemory() { ::malloc_trim(0); }

std::string httpServer_okReply(const std::string &contentType, const char *body, size_t length) {
    std::string r;
    // The fixed text takes 53 characters and a 32-bit length at most 10 digits, so 80 covers both
    // and the appends below need no second allocation.
    r.reserve(80 + contentType.size() + length);
    r += "HTTP/1.1 200 OK\r\nContent-Type: ";
    r += contentType;
    r += "\r\nContent-Length: ";
    r += tos<unsigned int>(static_cast<unsigned int>(length));
    r += "\r\n\r\n";
    // Appended by length rather than up to a terminator, so a body may contain zero bytes.
    r.append(body, length);
    return r;
}

// -------------------------------------------------------------------------------------
// pathRegistrationMap

void pathRegistrationMap::add(const std::string &path, const pathRegistration &r) {
    stackLock sl(m_lock);
    // Registering a path again replaces its earlier registration as a whole.
    m_registrations[path] = r;
}

void pathRegistrationMap::remove(const std::string &path) {
    stackLock sl(m_lock);
    // Erasing a path that is not in the map does nothing.
    m_registrations.erase(path);
}

// Returns a copy, so the caller can go on using it after another thread has replaced or removed
// the path. An unknown path gives a default-constructed registration, not m_default; that one has
// to be asked for through defaultRegistration().
pathRegistration pathRegistrationMap::lookup(const std::string &path) {
    stackLock sl(m_lock);
    auto it = m_registrations.find(path);
    return it == m_registrations.end() ? pathRegistration() : it->second;
}

pathRegistration pathRegistrationMap::defaultRegistration() {
    stackLock sl(m_lock);
    return m_default;
}

void pathRegistrationMap::setDefault(const pathRegistration &r) {
    stackLock sl(m_lock);
    m_default = r;
}

// -------------------------------------------------------------------------------------
// httpServer_RequestEntry

httpServer_RequestEntry::httpServer_RequestEntry() {
    // The read end is watched by the server thread's poll and read only once the event
    // is set; non-blocking so that a byte still on its way can never stall that thread.
    if (::pipe2(m_responsePipe, O_CLOEXEC) != 0 || ::fcntl(m_responsePipe[0], F_SETFL, O_NONBLOCK) != 0) {
        // No destructor runs for a constructor that throws, so the ends already opened are closed
        // here; if fcntl failed, that is both of them.
        for (int &fd : m_responsePipe) {
            if (fd != -1) ::close(fd);
            fd = -1;
        }
        throw std::runtime_error(std::string("httpServer_RequestEntry") + " error creating response pipe");
    }
}

httpServer_RequestEntry::~httpServer_RequestEntry() {
    for (int fd : m_responsePipe)
        if (fd != -1) ::close(fd);
    // The last holder may be either thread: whichever frees a large body returns it.
    const bool large = m_body.capacity() + m_response.capacity() >= httpServer_limits::returnMemoryBytes;
    // Swapping with a temporary frees the storage now, where clear() would keep the capacity. Left
    // to the member destructors, it would be freed only after the trim below and so be missed by
    // it.
    std::string().swap(m_body);
    std::string().swap(m_response);
    if (large) httpServer_returnMemory();
}

void httpServer_RequestEntry::sendResponse(const void *data, uint32_t length, const std::string &contentType) {
    // The reply is complete before notifyResponse() announces it, since the server thread may read
    // it from that moment on. The data is copied into the reply text, so the caller may free its
    // buffer afterwards.
    m_response = httpServer_okReply(contentType, static_cast<const char *>(data), length);
    notifyResponse();
}

int httpServer_RequestEntry::notifyResponse() {
    // The event comes before the byte: a thread woken by the pipe must already find it set. The
    // result is that of write(), 1 on success and -1 on failure.
    m_responseEvent.setEvent();
    const unsigned char b = 0x13;
    return static_cast<int>(::write(m_responsePipe[1], &b, 1));
}

// Tells a missing header from an empty one; header() returns an empty string for both.
bool httpServer_RequestEntry::hasHeader(const std::string &name) const { return m_headers.count(name) != 0; }

const std::string &httpServer_RequestEntry::header(const std::string &name) const {
    // Static because a reference is returned: a local string would be gone by the time the caller
    // reads it.
    static const std::string empty;
    auto it = m_headers.find(name);
    return it == m_headers.end() ? empty : it->second;
}

// -------------------------------------------------------------------------------------
// Registration operations of the listener

namespace {
pathRegistration makeRegistration(int32_t type, int32_t value = 0) {
    pathRegistration r;
    r.type = type;
    r.value = value;
    return r;
}
} // namespace

void httpServer_SocketListener::registerRequest(const std::string &path, int requestId) {
    m_registrations.add(path, makeRegistration(pathRegistration::kRequest, requestId));
}

void httpServer_SocketListener::registerPollHandler(const std::string &path, pathRegistration::pollHandler_f h,
                                                    int value) {
    // The registration is filled in completely before add() publishes it under the lock, so a
    // concurrent lookup() cannot see the type without its handler.
    pathRegistration r = makeRegistration(pathRegistration::kPollHandler, value);
    r.pollHandler = h;
    m_registrations.add(path, r);
}

void httpServer_SocketListener::registerFile(const std::string &path, const std::string &contentType,
                                             const uniString::utf8 &filePath) {
    pathRegistration r = makeRegistration(pathRegistration::kFile);
    r.contentType = contentType;
    // For kFile the content is the path of the file, not its bytes; the file is not opened here.
    // For kText it is the body itself.
    r.content = filePath.hideAsString();
    m_registrations.add(path, r);
}

void httpServer_SocketListener::registerText(const std::string &path, const std::string &contentType,
                                             const std::string &text) {
    pathRegistration r = makeRegistration(pathRegistration::kText);
    r.contentType = contentType;
    r.content = text;
    m_registrations.add(path, r);
}

void httpServer_SocketListener::registerHandler(const std::string &path, pathRegistration::responseHandler_f h,
                                                int value) {
    pathRegistration r = makeRegistration(pathRegistration::kResponseHandler, value);
    r.responseHandler = h;
    m_registrations.add(path, r);
}

void httpServer_SocketListener::unregister(const std::string &path) { m_registrations.remove(path); }

// The setDefault methods share one slot, so the latest call wins, whatever its type.
void httpServer_SocketListener::setDefaultRequest(int requestId) {
    m_registrations.setDefault(makeRegistration(pathRegistration::kRequest, requestId));
}

void httpServer_SocketListener::setDefaultPollHandler(pathRegistration::pollHandler_f h, int value) {
    pathRegistration r = makeRegistration(pathRegistration::kPollHandler, value);
    r.pollHandler = h;
    m_registrations.setDefault(r);
}

void httpServer_SocketListener::setDefaultFile(const std::string &contentType, const std::string &filePath) {
    pathRegistration r = makeRegistration(pathRegistration::kFile);
    r.contentType = contentType;
    r.content = filePath;
    m_registrations.setDefault(r);
}

void httpServer_SocketListener::setDefaultText(const std::string &contentType, const std::string &text) {
    pathRegistration r = makeRegistration(pathRegistration::kText);
    r.contentType = contentType;
    r.content = text;
    m_registrations.setDefault(r);
}

// -------------------------------------------------------------------------------------
// Request queue

void httpServer_SocketListener::requestQueuePush(refPtr<httpServer_RequestEntry> e) {
    {
        stackLock sl(m_queueLock);
        m_requestQueue.push_back(e);
    }
    // Set after the push, so a woken consumer finds the entry, and outside the block, so it does
    // not run into a queue lock still held here.
    m_requestEvent.setEvent();
}

// A snapshot: another thread may push or pop right after it. A consumer should rely on the result
// of requestQueuePop() instead.
bool httpServer_SocketListener::requestQueueEmpty() {
    stackLock sl(m_queueLock);
    return m_requestQueue.empty();
}

refPtr<httpServer_RequestEntry> httpServer_SocketListener::requestQueuePop() {
    stackLock sl(m_queueLock);
    // An empty queue gives an empty refPtr instead of waiting. The test and the removal share one
    // lock, so two consumers cannot take the same entry; entries leave in the order they came.
    if (m_requestQueue.empty()) return refPtr<httpServer_RequestEntry>();
    refPtr<httpServer_RequestEntry> e = m_requestQueue.front();
    m_requestQueue.pop_front();
    return e;
}
