#include "outputs/source_and_endpoint_manager.h"

#include <time.h>

#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "audio/decoded_data_hub.h"
#include "audio/encoders/encoder_base.h"
#include "config/config.h"
#include "config/endpoint_record.h"
#include "foundation/logger.h"
#include "foundation/threading.h"
#include "foundation/utilities.h"
#include "outputs/beacon_metadata.h"
#include "outputs/beacon_stream.h"
#include "outputs/broadcaster.h"
#include "outputs/metadata_sink.h"
#include "outputs/output_thread.h"
#include "outputs/source_questions.h"
#include "outputs/vesp2_broadcaster.h"

namespace {

constexpr const char *kTag = "[SOURCEANDENDPOINTMANAGER] ";
// A title is never timed further than a day away, whatever the settings say.
constexpr double kMaxOffsetSeconds = 86400.0;
// A last due time this far after a computed one means the wall clock was set back:
// the computed time is used, so titles do not wait for the old clock to come round.
constexpr int64_t kClockStepMs = 300000;
// Below this the byte rate of an endpoint would be 0.
constexpr int kMinBitrate = 8;
// The source stream connects to the port above the title port.
constexpr int kMaxBeaconPort = 65534;
// Outside text in the debug line is cut to this.
constexpr size_t kMaxLoggedName = 512;

bool isVesper(const endpointRecord &r) { return r.m_protocol == 2 || r.m_protocol == 3; }

class defaultFactory : public endpointFactory {
public:
    abstractEncoder *makeEncoder(const endpointRecord &record) override { return makeEncoderThread(record); }
    outputs makeOutputs(const endpointRecord &record, abstractEncoder *encoder) override {
        if (isVesper(record)) {
            auto vespThread = std::make_unique<outputThreadOf<vesp2Broadcaster>>(
                uniString::utf8(record.m_ip), static_cast<int>(record.m_port), record.m_streamid,
                uniString::utf8(record.m_userid), uniString::utf8(record.m_auth), uniString::utf8(record.m_encoder),
                pacedBitrate(record), record.m_radiometadata, record.m_newmetadata, encoder->outputBuffer(),
                record.m_protocol == 3);
            outputs o;
            o.sink = &vespThread->body();
            o.broadcaster = &vespThread->body();
            o.vesp = vespThread.release();
            return o;
        }
        const uniString::utf8 host(record.m_ip), password(record.m_password);
        auto metadataThread = std::make_unique<outputThreadOf<beaconMetadata>>(host, record.m_port, password);
        auto streamThread = std::make_unique<outputThreadOf<beaconStream>>(
            host, record.m_port, password, pacedBitrate(record), uniString::utf8(record.m_encoder),
            encoder->outputBuffer());
        metadataThread->body().followStream(&streamThread->body());
        outputs o;
        o.sink = &metadataThread->body();
        o.broadcaster = &streamThread->body();
        o.beaconMetadata = metadataThread.release();
        o.beaconStream = streamThread.release();
        return o;
    }
};

defaultFactory sDefaultFactory;
} // namespace

endpointFactory &defaultEndpointFactory() { return sDefaultFactory; }

namespace {
std::atomic<endpointFactory *> sFactory{&sDefaultFactory};
std::atomic<time_t (*)()> sClock{nullptr};

// The wall clock of due times, seconds since the epoch with their fraction (the test
// clock's whole seconds).
double wallClockSeconds() {
    if (time_t (*c)() = sClock.load()) return static_cast<double>(c());
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

} // namespace

endpointRefusal endpointSettingsRefusal(const endpointRecord &record, uint32_t index, const std::string &name) {
    std::string at = "_";
    at += tos(index);
    const encoderSettingsProblem p = encoderSettingsCheck(record);
    if (p.option == "encoder") return {p.option + at, p.value, p.reason};
    // A VBR MP3 endpoint (bit rate 0) is paced at the rate of its sample rate and
    // level: when the encoder refuses one of those, that is the key to name.
    if (pacedBitrate(record) < kMinBitrate && (p.reason.empty() || p.option == "bitrate" || record.m_bitrate != 0))
        return {"bitrate" + at, tos(record.m_bitrate),
                "Invalid bit rate " + tos(record.m_bitrate) + " for endpoint " + name + " (at least " +
                    tos(kMinBitrate) + ", or 0 for a VBR MP3 endpoint)"};
    if (!isVesper(record) && record.m_port > kMaxBeaconPort)
        return {"serverport" + at, tos(record.m_port),
                "Server port " + tos(record.m_port) + " leaves no source port for Beacon endpoint " + name + " (1 to " +
                    tos(kMaxBeaconPort) + ")"};
    if (!p.reason.empty()) return {p.option + at, p.value, p.reason};
    return {};
}

class sourceAndEndpointManagerImpl {
public:
    void startup();
    void shutdown();
    sourceID currentSource();
    void sourceStarted(const sourceID &source, bool addCrossfade);
    void setSourceMetadata(const metadataItem &item, const sourceID &source, bool addCrossfade);
    void forgetSource(const sourceID &source);
    int broadcasterCount() const { return static_cast<int>(m_allBroadcasters.size()); }
    baseBroadcaster *broadcaster(unsigned index) const;
    std::vector<std::string> startedEndpointNames() {
        stackLock sl(m_lock);
        return m_startedNames;
    }

private:
    // Called with m_lock held.
    void distributeMetadata(const metadataItem &item, const sourceID &source, bool addCrossfade);
    void startEndpoint(const endpointRecord &record, int n);

    Vantor_namespace::mutex m_lock;
    std::map<sourceID, metadataItem> m_sourceItems;
    sourceID m_lastSource;
    std::vector<outputThread *> m_vespThreads;
    std::vector<outputThread *> m_beaconMetadataThreads;
    std::vector<outputThread *> m_beaconStreamThreads;
    std::vector<metadataSink *> m_sinks;
    std::vector<abstractEncoder *> m_encoders;
    std::vector<baseBroadcaster *> m_allBroadcasters;
    // Per sink, the last due moment handed to it (milliseconds since the epoch): each
    // output's titles stay in order, and no output's timing moves another's.
    std::vector<int64_t> m_lastDueMs;
    std::vector<std::string> m_startedNames;
};

void sourceAndEndpointManagerImpl::startup() {
    {
        stackLock sl(m_lock);
        m_sourceItems.clear();
        m_lastSource = sourceID();
    }
    const std::list<endpointRecord> records = gConfig.getEndpointList();
    {
        stackLock sl(m_lock);
        m_startedNames.clear();
        for (const endpointRecord &record : records) m_startedNames.push_back(record.m_name);
    }
    int n = 0;
    for (const endpointRecord &record : records) startEndpoint(record, n++);
}

void sourceAndEndpointManagerImpl::startEndpoint(const endpointRecord &record, int n) {
    const endpointRefusal refused = endpointSettingsRefusal(record, static_cast<uint32_t>(n), tos(n));
    if (!refused.reason.empty()) throw std::runtime_error(std::string(kTag) + refused.reason);
    endpointFactory *factory = sFactory.load();
    std::unique_ptr<abstractEncoder> encoder(factory->makeEncoder(record));
    if (!encoder) throw std::runtime_error(std::string(kTag) + "Unknown encoder type " + record.m_encoder);

    abstractEncoder *e = encoder.get();
    {
        stackLock sl(m_lock);
        m_encoders.push_back(encoder.release());
    }
    ILOG(std::string(kTag) + "Encoder thread " + tos(n) + " starting");
    e->start();
    ILOG(std::string(kTag) + "Broadcast thread " + tos(n) + " starting");

    endpointFactory::outputs out = factory->makeOutputs(record, e);
    // Owned from here on, so shutdown joins and deletes whatever was made, also when a
    // start below fails.
    if (out.vesp) m_vespThreads.push_back(out.vesp);
    if (out.beaconMetadata) m_beaconMetadataThreads.push_back(out.beaconMetadata);
    if (out.beaconStream) m_beaconStreamThreads.push_back(out.beaconStream);
    if (!out.sink || !out.broadcaster)
        throw std::runtime_error(std::string(kTag) + "Endpoint " + tos(n) + " has no title sink or broadcaster");
    if (out.vesp) out.vesp->start();
    if (out.beaconMetadata) out.beaconMetadata->start();
    if (out.beaconStream) out.beaconStream->start();
    // Sink i belongs to encoder i; an endpoint whose outputs failed adds no sink, and
    // the next refusal ends the start-up anyway.
    stackLock sl(m_lock);
    m_sinks.push_back(out.sink);
    m_allBroadcasters.push_back(out.broadcaster);
    m_lastDueMs.push_back(0);
}

void sourceAndEndpointManagerImpl::shutdown() {
    std::vector<outputThread *> vesp, beaconMetadata, beaconStream;
    std::vector<abstractEncoder *> encoders;
    {
        stackLock sl(m_lock);
        m_sourceItems.clear();
        m_lastSource = sourceID();
        vesp.swap(m_vespThreads);
        beaconMetadata.swap(m_beaconMetadataThreads);
        beaconStream.swap(m_beaconStreamThreads);
        encoders.swap(m_encoders);
        m_sinks.clear();
        m_allBroadcasters.clear();
        m_lastDueMs.clear();
    }
    for (auto *t : vesp) t->join();
    for (auto *t : beaconMetadata) t->join();
    for (auto *t : beaconStream) t->join();
    for (auto *e : encoders) e->join();
    for (auto *t : beaconMetadata) delete t;
    for (auto *e : encoders) delete e;
    for (auto *t : beaconStream) delete t;
    for (auto *t : vesp) delete t;
}

sourceID sourceAndEndpointManagerImpl::currentSource() {
    if (getStopFlag()) return sourceID();
    sourceQuestions &q = askSources();
    if (q.captureActive()) return sourceID::capture();
    DJInfo dj;
    std::string contentType, remoteAddress;
    unsigned remotePort = 0;
    if (q.getActiveDJ(dj, contentType, remoteAddress, remotePort)) return sourceID::dj(uniString::utf8(dj.m_login));
    if (q.relayActive()) return sourceID::relay();
    return sourceID::playlist();
}

void sourceAndEndpointManagerImpl::sourceStarted(const sourceID &source, bool addCrossfade) {
    stackLock sl(m_lock);
    if (source == m_lastSource) return;
    auto i = m_sourceItems.find(source);
    if (i == m_sourceItems.end()) return;
    const metadataItem item = i->second; // distributing must not depend on the map entry
    distributeMetadata(item, source, addCrossfade);
}

void sourceAndEndpointManagerImpl::setSourceMetadata(const metadataItem &item, const sourceID &source,
                                                     bool addCrossfade) {
    stackLock sl(m_lock);
    m_sourceItems[source] = item;
    distributeMetadata(item, source, addCrossfade);
}

void sourceAndEndpointManagerImpl::forgetSource(const sourceID &source) {
    stackLock sl(m_lock);
    m_sourceItems.erase(source);
}

baseBroadcaster *sourceAndEndpointManagerImpl::broadcaster(unsigned index) const {
    if (index >= m_allBroadcasters.size())
        throw std::runtime_error(std::string("broadcaster") + " index " + tos(index) + " out of range");
    return m_allBroadcasters[index];
}

void sourceAndEndpointManagerImpl::distributeMetadata(const metadataItem &item, const sourceID &source,
                                                      bool addCrossfade) {
    if (currentSource() != source) return;
    metadataItem copy = item;
    m_lastSource = source;
    const bool crossfade = addCrossfade && gDecodedDataHub && gDecodedDataHub->crossfadeActive();
    for (size_t i = 0; i < m_sinks.size(); ++i) {
        metadataSink *sink = m_sinks[i];
        abstractEncoder *encoder = m_encoders[i];
        encoderOutputBuffer *ring = encoder->outputBuffer();
        const metadataDelay_t delay = sink->metadataDelay();
        // What lies between the encoder and the server: the ring, what the sink holds and
        // what the broadcaster took from the ring that the server has not got yet.
        const uint64_t held = static_cast<uint64_t>(ring->lockedFill()) + delay.first +
                              (i < m_allBroadcasters.size() ? m_allBroadcasters[i]->heldBeyondRing() : 0);
        // At what the encoder really makes once it has measured it (a VBR endpoint's
        // level's nominal rate can be three times that), else at the configured rate.
        const double measured = ring->bitrate();
        const double byteRate = (measured > 0 ? measured : static_cast<double>(encoder->bitrate())) / 8.0;
        double t = byteRate >= 1.0 ? static_cast<double>(held) / byteRate : 0.0;
        if (crossfade) t += gConfig.xfade();
        t += delay.second;
        if (!std::isfinite(t)) t = 0.0;
        if (t > kMaxOffsetSeconds) t = kMaxOffsetSeconds;
        if (t < -kMaxOffsetSeconds) t = -kMaxOffsetSeconds;
        const double now = wallClockSeconds();
        int64_t dueMs = static_cast<int64_t>(std::llround((now + t) * 1000.0));
        // Never before the title handed to this sink last, so they go in order.
        int64_t &last = m_lastDueMs[i];
        if (dueMs < last && last - dueMs <= kClockStepMs) dueMs = last;
        last = dueMs;
        const time_t due = sourceAndEndpointManager::titleDueTime(static_cast<double>(dueMs) / 1000.0, 0.0);
        const int offset = static_cast<int>(due - static_cast<time_t>(std::floor(now)));
        if (gConfig.sourceandendpointmanagerdebug()) {
            std::string name = copy.m_fileName.hideAsString();
            if (name.size() > kMaxLoggedName) name.resize(kMaxLoggedName);
            DLOG(std::string(kTag) + "fn: " + name + " toffset:" + tos(offset));
        }
        copy.m_dueTime = due;
        copy.m_dueMs = dueMs;
        sink->pushMetadata(copy);
    }
}

namespace {

sourceAndEndpointManagerImpl &theManager() {
    static sourceAndEndpointManagerImpl *impl = new sourceAndEndpointManagerImpl;
    return *impl;
}

// Built before main runs, like every other global, so no thread races its creation.
[[maybe_unused]] sourceAndEndpointManagerImpl &sEarly = theManager();

} // namespace

void sourceAndEndpointManager::startup() { theManager().startup(); }
void sourceAndEndpointManager::shutdown() { theManager().shutdown(); }
sourceID sourceAndEndpointManager::currentSource() { return theManager().currentSource(); }
void sourceAndEndpointManager::sourceStarted(const sourceID &source, bool addCrossfade) {
    const sourceID s = source;
    theManager().sourceStarted(s, addCrossfade);
}
void sourceAndEndpointManager::setSourceMetadata(const metadataItem &item, const sourceID &source,
                                                 bool addCrossfade) {
    const sourceID s = source;
    theManager().setSourceMetadata(item, s, addCrossfade);
}
void sourceAndEndpointManager::forgetSource(const sourceID &source) {
    const sourceID s = source;
    theManager().forgetSource(s);
}
int sourceAndEndpointManager::broadcasterCount() { return theManager().broadcasterCount(); }
baseBroadcaster *sourceAndEndpointManager::broadcaster(unsigned index) { return theManager().broadcaster(index); }
std::vector<std::string> sourceAndEndpointManager::startedEndpointNames() {
    return theManager().startedEndpointNames();
}

void sourceAndEndpointManager::setEndpointFactoryForTesting(endpointFactory *factory) {
    sFactory.store(factory ? factory : &sDefaultFactory);
}
void sourceAndEndpointManager::setClockForTesting(time_t (*clock)()) { sClock.store(clock); }

time_t sourceAndEndpointManager::titleDueTime(double now, double seconds) {
    return static_cast<time_t>(std::floor(now + seconds + 0.5));
}
