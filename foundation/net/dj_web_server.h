// The small HTTP/1.0 web server that takes the DJs' title updates: a context record,
// free functions with return codes (1 success, -1 failure; pointers or null), and two
// POSIX threads, one that accepts and steps every connection in passes 10 ms apart and
// one that hands out bandwidth credit to rate-limited connections. Besides callback
// pages it serves memory pages (conditional GET, byte ranges, rate limits), file pages,
// raw callback pages and a default page. Every answer closes its connection.
//
// Callbacks run on the listener thread while it holds the server's mutex: they must not
// call the functions below that lock it (everything that takes a server, except
// djWebServer_queryParam and djWebServer_base64).
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

struct djWebServerConnection;

// Callback page: query (text after the first "?", or null), zeroed body buffer,
// in: the buffer's size / out: the answer's length, callback argument.
// A result above 0 answers 200 with the body; otherwise 404.
typedef int (*djWebServerCallback)(const char *query, char *body, int *bodyLength, void *arg);

// Raw callback and default page: as above, plus the connection. A raw callback writes its
// status line and headers as text into connection->chunk and returns the status code it
// answered; a default page writes the complete answer into the body buffer.
typedef int (*djWebServerRawCallback)(const char *query, char *body, int *bodyLength, void *arg,
                                      djWebServerConnection *connection);

enum djWebServerPageType {
    djWebServerPage_callback = 1,
    djWebServerPage_memory = 2,
    djWebServerPage_file = 3,
    djWebServerPage_rawCallback = 4,
    djWebServerPage_default = 5,
};

enum djWebServerState {
    djWebServerState_reading = 1,
    djWebServerState_complete = 3,
    djWebServerState_header = 4,
    djWebServerState_memoryBody = 5,
    djWebServerState_fileBody = 6,
    djWebServerState_closing = 7,
};

enum djWebServerFlags {
    djWebServerFlag_head = 2,
    djWebServerFlag_post = 4,
    djWebServerFlag_range = 8,
    djWebServerFlag_ifModifiedSince = 16,
    djWebServerFlag_ifUnmodifiedSince = 32,
};

constexpr int djWebServerChunkSize = 4096;
constexpr int djWebServerLineMax = 511;         // characters of one request line
constexpr int djWebServerMaxRequestLines = 24;  // request line and header lines
constexpr int djWebServerQueryValueMax = 255;   // characters of one query value
constexpr int djWebServerRequestDeadline = 15;  // seconds to complete a request
constexpr double djWebServerSendDeadline = 30;  // seconds a peer may take no byte of an answer
// Connections held from one address, so that one peer cannot take every slot. When all
// slots are taken, a new connection closes the one that has waited longest without
// completing its request among those of the address that holds the most
// (foundation/net/making_room.h), or is closed itself when its address holds as many.
constexpr int djWebServerMaxPerAddress = 8;

struct djWebServerPage {
    djWebServerPage *next;
    int type;
    int64_t size;                  // memory pages
    char url[1024];
    char contentType[512];
    char filePath[1024];
    const unsigned char *data;     // memory pages; owned by the caller
    djWebServerCallback callback;  // type 1
    djWebServerRawCallback rawCallback; // types 4 and 5
    void *arg;
    unsigned rate;                 // bits per second, 0 = unlimited
    bool burst;
    time_t modified;               // 0 = not set
    unsigned long requests;
    unsigned long completions;     // memory bodies sent to the end
};

struct djWebServerConnection {
    djWebServerConnection *next;
    int state;
    int nextState;
    int socket;                    // -1 once closed
    char peerAddress[16];
    struct sockaddr_in peerSockAddr;
    int lineLength;
    int requestLineSeen;
    char line[djWebServerLineMax + 1];
    int lineCount;
    FILE *file;
    const char *body;
    bool bodyOwned;
    int64_t bodyLength;
    int64_t bodyPosition;          // send position (absolute in a memory page's data)
    const char *header;
    int headerLength;
    int headerPosition;
    char chunk[djWebServerChunkSize];
    char host[512];
    char url[1024];
    char credentials[512];
    djWebServerPage *page;
    int64_t allowedEnd;
    int carryBits;
    int64_t rangeStart;
    int64_t rangeEnd;
    int64_t bodyOffset;
    int prebufferTime;
    unsigned requestedRate;
    time_t ifModifiedSince;
    time_t ifUnmodifiedSince;
    int flags;
    // Not part of the request: when the connection was accepted (monotonic seconds) and
    // whether the line before was cut at its width (its CR LF then ends no request).
    double acceptedAt;
    bool lineCut;
    // When the peer last refused to take answer bytes after taking some (0 while it
    // takes them); waiting for rate credit does not count.
    double sendStalledSince;
};

struct djWebServer_statusTable {
    int code;
    const char *header;
    const char *body;
    std::atomic<unsigned long> count;
};

struct djWebServer {
    int listenSocket;              // -1 when none
    uint16_t port;
    std::atomic<int> stopFlag;
    std::atomic<int> stoppedFlag;
    int maxConnections;
    int responseBufferSize;
    int authenticationOn;
    char expectedCredentials[1024];
    djWebServerConnection *connections;
    djWebServerPage *pages;
    djWebServerPage *defaultPage;
    pthread_mutex_t mutex;
    unsigned pageRateCap;          // 0 = none
    unsigned bandwidthBudget;      // 0 = none
    int64_t remainingBudget;
    djWebServer_statusTable statusTable[9];
    int statusRows;
    djWebServer_statusTable *row200;
    djWebServer_statusTable *row206;
    int creditTicks;
    int openConnections;
    int acceptedConnections;
    int64_t memoryPageBytes;
    double sendDeadline;           // seconds; djWebServerSendDeadline, tests shorten it
    pthread_t listenerThread;
    pthread_t creditThread;
};

// Null when user and password together exceed 253 characters, the port cannot be opened
// or a thread cannot be started. Credentials are asked for when both are non-empty.
djWebServer *djWebServer_start(uint16_t port, int maxConnections, const char *user, const char *password,
                               int responseBufferSize);
int djWebServer_stop(djWebServer *server);

int djWebServer_addCallbackPage(djWebServer *server, const char *url, const char *contentType, void *arg,
                                djWebServerCallback callback);
// The data stays the caller's and must outlive the page.
int djWebServer_addMemoryPage(djWebServer *server, const char *url, const char *contentType, const void *data,
                              int64_t size);
int djWebServer_addFilePage(djWebServer *server, const char *url, const char *contentType, const char *filePath);
int djWebServer_addRawCallbackPage(djWebServer *server, const char *url, void *arg,
                                   djWebServerRawCallback callback);
int djWebServer_setDefaultPage(djWebServer *server, void *arg, djWebServerRawCallback callback);
int djWebServer_removeDefaultPage(djWebServer *server);
// Connections still serving the page are closed without another byte sent, so the page's
// data may be freed as soon as this returns.
int djWebServer_removePage(djWebServer *server, const char *url);
djWebServerPage *djWebServer_findPage(djWebServer *server, const char *url);

int djWebServer_setPageRate(djWebServer *server, const char *url, unsigned bitsPerSecond, bool burst);
int djWebServer_setPageModified(djWebServer *server, const char *url, time_t modified);
int djWebServer_getPageCounters(djWebServer *server, const char *url, unsigned long *requests,
                                unsigned long *completions);
int djWebServer_setPageRateCap(djWebServer *server, unsigned bitsPerSecond);
int djWebServer_setBandwidthBudget(djWebServer *server, unsigned bitsPerSecond);
int djWebServer_setCreditTicks(djWebServer *server, int ticksPerSecond);
djWebServer_statusTable *djWebServer_getStatusTable(djWebServer *server, int *rows);

// The value of key (such as "bitrate=") in an "&"-separated query, up to the next "&" and
// at most djWebServerQueryValueMax characters (and valueSize - 1). 1 when found, else -1.
int djWebServer_queryParam(const char *query, const char *key, char *value, size_t valueSize);
// The address of the peer whose request a callback on this thread is answering ("" outside
// a callback): for callbacks that log what a peer caused.
const char *djWebServer_callerAddress();

// Base64 (RFC 4648, "=" padding) of length bytes into out; the text's length, or -1 when
// out (outSize bytes) cannot hold it and its terminator.
int djWebServer_base64(const unsigned char *data, size_t length, char *out, size_t outSize);
