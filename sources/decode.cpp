#include "sources/decode.h"

#include <sstream>
#include <stdexcept>

#include "audio/decoded_data_hub.h"
#include "audio/decoders/abstract_decoder.h"
#include "audio/decoders/decode_progress.h"
#include "audio/dsp/dsp_registry.h"
#include "audio/input_rings.h"
#include "config/config.h"
#include "foundation/logger.h"
#include "foundation/utilities.h"
#include "metadata/metadata_item.h"
#include "metadata/metadata_xml.h"
#include "metadata/source_id.h"
#include "outputs/broadcaster.h"
#include "outputs/source_and_endpoint_manager.h"
#include "outputs/stream_pacing.h"
#include "sources/dj/dj_manager.h"
#include "sources/dj/dj_protocol.h"
#include "sources/playlist/playlist_manager.h"
#include "sources/playlist/upcoming_titles.h"
#include "sources/relay/source_relay.h"
#include "sources/song_entry.h"

std::atomic<int> gNextSongRequest{0};
decodeTimings gDecodeTimings;

namespace {

constexpr int kPlaylist = sourceID::typePlaylist;
constexpr int kNone = sourceID::typeNone;

// What the last decoder call delivered, for pacing without encoders. Only the decode
// thread delivers through these sinks.
thread_local int64_t tDeliveredBytes = 0;
thread_local int tDeliveredRate = 0;
thread_local int tDeliveredChannels = 0;
// All the PCM bytes delivered, for the progress rule of file decoding.
thread_local uint64_t tPlaylistPcmBytes = 0;

void countingPlaylistSink(int sampleRate, int channels, const int16_t *samples, uint32_t bytes) {
    tDeliveredBytes += bytes;
    tPlaylistPcmBytes += bytes;
    tDeliveredRate = sampleRate;
    tDeliveredChannels = channels;
    playlistPcmSink(sampleRate, channels, samples, bytes);
}

void resetDelivered() {
    tDeliveredBytes = 0;
    tDeliveredRate = 0;
    tDeliveredChannels = 0;
}

int currentType() { return sourceAndEndpointManager::currentSource().type(); }

}  // namespace

// How each live input is played: the decoder's operations for that kind of input, the
// text for a type without a decoder, and how the input's title reaches the outputs; for
// an input that can be made to leave the air, its feed ring, its name in lines and how
// it leaves.
struct decode::liveKind {
    sourceID::type_t type;
    const char *noDecoderText;
    void (*decodeOnce)(abstractDecoder &);
    bool (*finalizeOnce)(abstractDecoder &);
    void (*announce)(const sourceID &);
    lockedRingBuffer *const *ring = nullptr;
    const char *name = "";
    void (*leave)(const std::string &who, const std::string &reason) = nullptr;
};

namespace {

void announceStored(const sourceID &source) { sourceAndEndpointManager::sourceStarted(source, true); }

const decode::liveKind kDjInput{sourceID::typeDJ,
                                "No DJ decoder for type ",
                                [](abstractDecoder &d) { d.djDecode(); },
                                [](abstractDecoder &d) { return d.djFinalize(); },
                                announceStored,
                                &gDjStreamBuffer,
                                "DJ ",
                                [](const std::string &login, const std::string &) {
                                    if (gDjManager) gDjManager->dropActiveDJ(login);
                                }};

const decode::liveKind kCaptureInput{
    sourceID::typeCapture, "No capture decoder for type ", [](abstractDecoder &d) { d.captureDecode(); },
    [](abstractDecoder &d) { return d.captureFinalize(); },
    [](const sourceID &source) {
        sourceAndEndpointManager::setSourceMetadata(metadataItem(uniString::utf8("Live"), metadata(), 0), source,
                                                    true);
    }};

const decode::liveKind kRelayInput{sourceID::typeRelay,
                                   "No relay decoder for type ",
                                   [](abstractDecoder &d) { d.relayDecode(); },
                                   [](abstractDecoder &d) { return d.relayFinalize(); },
                                   announceStored,
                                   &gRelayStreamBuffer,
                                   "Relay ",
                                   [](const std::string &, const std::string &reason) {
                                       gSourceRelay.failConnection(reason);
                                   }};

// Bytes wait in the input's ring: something arrives, whether or not it decodes.
bool ringHolds(const decode::liveKind &kind) {
    lockedRingBuffer *ring = kind.ring ? *kind.ring : nullptr;
    return ring && ring->lockedFill() > 0;
}

void waitConsumed() {
    if (gDecodedDataHub) gDecodedDataHub->waitUntilConsumed();
}

// Where the input on air pauses or ends, the encoders get what the hub gathered for
// them, however little, and are waited for: nothing is held back for audio that may
// not come.
void handOverAndWait() {
    if (!gDecodedDataHub) return;
    gDecodedDataHub->handOverGathered();
    gDecodedDataHub->waitUntilConsumed();
}
struct handOverAtEnd {
    handOverAtEnd() = default;
    handOverAtEnd(const handOverAtEnd &) = delete;
    handOverAtEnd &operator=(const handOverAtEnd &) = delete;
    ~handOverAtEnd() { handOverAndWait(); }
};

}  // namespace

decode::~decode() {
    releaseCurrentFile();
    releaseDecoder(m_playlistDecoder);
    releaseDecoder(m_djDecoder);
    releaseDecoder(m_captureDecoder);
    releaseDecoder(m_relayDecoder);
}

void decode::releaseDecoder(abstractDecoder *&slot) {
    delete slot;
    slot = nullptr;
}

void decode::releaseCurrentFile() {
    if (m_currentFile && !m_decoderOwnsFile) fclose(m_currentFile);
    m_currentFile = nullptr;
    m_decoderOwnsFile = false;
}

void decode::releasePlaylistInput() {
    // The decoder goes first: a decoder that owns the FILE closes it as it goes, and one
    // that does not may still hold it until then.
    releaseDecoder(m_playlistDecoder);
    releaseCurrentFile();
    m_currentPath.clear();
}

template <class OnAir>
bool decode::sleepWhileOnAir(int ms, int sliceMs, OnAir onAir) {
    const int64_t end = monotonicMs() + ms;
    for (;;) {
        if (getStopFlag() || !onAir()) return false;
        const int64_t left = end - monotonicMs();
        if (left <= 0) return true;
        const int slice = static_cast<int>(left < sliceMs ? left : sliceMs);
        selectSleep(slice / 1000, (slice % 1000) * 1000);
    }
}

decode::emptyWait decode::waitForEntry() {
    // Woken by the playlist manager when a playlist is activated or reloaded and when
    // another input takes the air; the playlist is looked at again at the latest after
    // the wait's length (a list file dropped into the priority directory).
    if (!gPlaylistManager) {
        selectSleep(0, gDecodeTimings.emptyPlaylistWaitMs * 1000);
        return currentType() == kPlaylist ? emptyWait::timeUp : emptyWait::offAir;
    }
    const bool woken = gPlaylistManager->waitForEntry(gDecodeTimings.emptyPlaylistWaitMs);
    if (getStopFlag() || currentType() != kPlaylist) return emptyWait::offAir;
    return woken ? emptyWait::woken : emptyWait::timeUp;
}

void decode::paceWithoutEncoders(int64_t bytes, int rate, int channels) {
    if (bytes <= 0 || rate <= 0 || channels <= 0 || !gDecodedDataHub) return;
    if (gDecodedDataHub->encoderCount() != 0) return;
    const int64_t us = bytes * 1000000 / (int64_t(rate) * channels * 2);
    if (us > 0) selectSleep(static_cast<int>(us / 1000000), static_cast<int>(us % 1000000));
}

int decode::run() {
    ILOG("[DECODE] Giving replay gain calculator a head start");
    if (gPlaylistManager) gPlaylistManager->waitHeadStart();
    ILOG("[DECODE] Begin decoding");
    while (!getStopFlag()) {
        m_deliveredThisCycle = false;
        diskDecode();
        djStep();
        captureStep();
        relayStep();
        // Nothing played this cycle (a live input waiting for data, a rest after bad
        // files): do not spin.
        if (!m_deliveredThisCycle && !getStopFlag()) selectSleep(0, gDecodeTimings.idleCycleMs * 1000);
    }
    releasePlaylistInput();
    releaseDecoder(m_djDecoder);
    releaseDecoder(m_captureDecoder);
    releaseDecoder(m_relayDecoder);
    handOverAndWait();
    ILOG("[DECODE] Exiting decoder thread");
    releasePlaylistInput();
    return 0;
}

void decode::countFailure(int &failures) {
    if (++failures > 99) throw std::runtime_error("Too many consecutive file errors, bailing out.");
}

void decode::openNextFile() {
    int failures = 0;
    for (;;) {
        songEntrySet set;
        if (gPlaylistManager) set = gPlaylistManager->getNextEntry();
        const std::string path = set.m_current.m_path;
        if (path.empty()) {
            // Live inputs must not wait for an empty playlist: leave once another input
            // takes the air, and ask again in the next cycle.
            const emptyWait waited = waitForEntry();
            if (getStopFlag()) {
                WLOG("[DECODE] Playlist is empty");
                throw std::runtime_error("Playlist has run dry");
            }
            if (waited == emptyWait::offAir) return;
            if (waited == emptyWait::timeUp) WLOG("[DECODE] Playlist is empty");
            continue;
        }

        ILOG("[DECODE] Next file is " + path);
        FILE *f = openRegularFile(path);
        if (!f) {
            ELOG("[DECODE] Error opening " + path + ", skipped");
            countFailure(failures);
            continue;
        }
        abstractDecoder *dec = make(fileExtension(uniString::utf8(path)).hideAsString());
        if (!dec) {
            ELOG("[DECODE] Error. No decoder for " + path + ", skipped");
            fclose(f);
            countFailure(failures);
            continue;
        }
        metadata tags;
        audioLength length;
        try {
            length = dec->getFileInfo(f, path, tags, countingPlaylistSink);
            double gain = 0;
            const bool haveGain = getReplayGain(tags, gain);
            if (gDspRegistry) gDspRegistry->playlistReplayGain(haveGain, gain);
        } catch (const std::exception &e) {
            ELOG(std::string("[DECODE] ") + namingFile(e.what(), path));
            // Closed exactly once: by the decoder when it owns the FILE, else here.
            const bool owns = dec->ownsFile();
            delete dec;
            if (!owns) fclose(f);
            countFailure(failures);
            continue;
        }

        const double threshold = gConfig.xfadethreshold();
        const bool crossfade = gDecodedDataHub && gDecodedDataHub->crossfadeActive() &&
                               m_previousTrackSeconds >= threshold && length.seconds >= threshold;
        m_previousTrackSeconds = length.seconds;

        releaseCurrentFile();
        releaseDecoder(m_playlistDecoder);
        m_currentFile = f;
        m_decoderOwnsFile = dec->ownsFile();
        m_currentPath = path;
        m_playlistDecoder = dec;

        std::ostringstream line;
        line << "[DECODE] " << fileNameOf(uniString::utf8(path)).hideAsString() << "::" << length.bytes << "::"
             << length.seconds;
        ILOG(line.str());

        metadataItem item(uniString::utf8(path), tags, 0);
        item.m_extension = uniString::utf8(makeExtensionXml(set));
        sourceAndEndpointManager::setSourceMetadata(item, sourceID::playlist(), crossfade);
        if (crossfade && gDecodedDataHub) gDecodedDataHub->startCrossfade();
        return;
    }
}

void decode::diskDecode() {
    if (currentType() != kPlaylist) return;
    if (m_playlistRestUntilMs != 0) {
        if (monotonicMs() < m_playlistRestUntilMs) return;
        m_playlistRestUntilMs = 0;
    }
    bool resumed = true;
    if (!m_playlistDecoder) {
        try {
            openNextFile();
        } catch (const std::exception &e) {
            ELOG(std::string("[DECODE] ") + e.what());
            if (getStopFlag()) return;
            // No file ends the process: rest, serving the live inputs, then try again.
            m_playlistRestUntilMs = monotonicMs() + gDecodeTimings.failureBackoffMs;
            return;
        } catch (...) {
            ELOG("[DECODE] diskDecode Unknown exception");
            setStopFlag(true);
            return;
        }
        resumed = false;
        if (!m_playlistDecoder) return;
    }
    if (currentType() != kPlaylist) return;
    // However the file's turn ends (its end, a skip, another input on air, an error),
    // what was gathered of it goes out.
    const handOverAtEnd handOver;
    bool firstBlock = true;
    fileDecodeProgress progress(m_currentPath, tPlaylistPcmBytes);
    try {
        for (;;) {
            const int type = currentType();
            if (type == kNone) {
                releasePlaylistInput();
                return;
            }
            if (type != kPlaylist) return;
            if (firstBlock) {
                if (gBroadcastStallManager) gBroadcastStallManager->setTimedContent(false);
                firstBlock = false;
                if (resumed) {
                    sourceAndEndpointManager::sourceStarted(sourceID::playlist(), true);
                    if (gDecodedDataHub) gDecodedDataHub->startCrossfade();
                }
                resumed = false;
            }
            if (gNextSongRequest.exchange(0) != 0) {
                releasePlaylistInput();
                return;
            }
            resetDelivered();
            const bool more = progress.judge(m_playlistDecoder->diskDecode());
            if (tDeliveredBytes > 0) m_deliveredThisCycle = true;
            if (gDecodedDataHub) gDecodedDataHub->waitUntilConsumed();
            paceWithoutEncoders(tDeliveredBytes, tDeliveredRate, tDeliveredChannels);
            if (!more) {
                releasePlaylistInput();
                return;
            }
        }
    } catch (const std::exception &e) {
        ELOG(std::string("[DECODE] ") + namingFile(e.what(), m_currentPath));
    } catch (...) {
        ELOG("[DECODE] Unknown exception caught!" + namingFile("", m_currentPath));
    }
    releasePlaylistInput();
}

void decode::liveFailureLine::report(const std::string &line) {
    const int64_t now = monotonicMs();
    if (line == m_line && now - m_loggedAtMs < gDecodeTimings.liveRepeatLineMs) return;
    ELOG(line);
    m_line = line;
    m_loggedAtMs = now;
}

void decode::restAfterFailedAttempt(const sourceID &source, const silenceWatch *silence) {
    int64_t ms = gDecodeTimings.liveRetryMs;
    const int64_t left = silence ? silence->leftMs() : -1;
    if (left >= 0 && left < ms) ms = left;
    sleepWhileOnAir(static_cast<int>(ms), gDecodeTimings.liveRetrySliceMs,
                    [&source] { return sourceAndEndpointManager::currentSource() == source; });
}

void decode::silenceWatch::watch(const std::string &who, uint64_t show, bool setUp, int boundMs) {
    if (m_on && who == m_who && show == m_show && setUp == m_setUp) return;
    m_on = true;
    m_who = who;
    m_show = show;
    m_setUp = setUp;
    m_boundMs = boundMs;
    m_sinceMs = monotonicMs();
    m_sawData = false;
}

int64_t decode::silenceWatch::leftMs() const {
    if (!m_on) return -1;
    const int64_t left = m_sinceMs + m_boundMs - monotonicMs();
    return left > 0 ? left : 0;
}

void decode::silenceWatch::heard() {
    m_sinceMs = monotonicMs();
    m_sawData = false;
}

bool decode::leaveIfSilent(const liveKind &kind, silenceWatch &watch) {
    if (!watch.m_on || !kind.leave) return false;
    const int bound = watch.m_boundMs;
    if (monotonicMs() - watch.m_sinceMs < bound) return false;
    const std::string span = tos(bound / 1000.0) + " s";
    const std::string reason = !watch.m_setUp   ? "its stream was not set up within " + span
                               : watch.m_sawData ? "no audio decoded from its data for " + span
                                                 : "no data for " + span;
    ELOG(std::string("[DECODE] ") + kind.name + watch.m_who + " leaves the air: " + reason);
    kind.leave(watch.m_who, reason);
    watch.stop();
    return true;
}

bool decode::playLive(const liveKind &kind, abstractDecoder *&slot, const std::string &typeText,
                      liveFailureLine &failures, silenceWatch *silence) {
    int calls = 0;
    std::string error;
    // The input's last audio goes out however its turn ends.
    const handOverAtEnd handOver;
    // An input that cannot be played at all (no decoder for its type, a decoder that
    // fails at once) gives no audio either: it is judged before every attempt.
    if (silence) {
        if (ringHolds(kind)) silence->m_sawData = true;
        if (leaveIfSilent(kind, *silence)) return true;
    }
    try {
        slot = make(typeText);
        if (!slot) throw std::runtime_error(kind.noDecoderText + typeText);
        bool first = true;
        bool left = false;
        int64_t lastAudioMs = monotonicMs();
        for (;;) {
            const sourceID source = sourceAndEndpointManager::currentSource();
            if (source.type() != kind.type) break;
            if (first) {
                kind.announce(source);
                if (gBroadcastStallManager) gBroadcastStallManager->setTimedContent(true);
                if (gDecodedDataHub) gDecodedDataHub->startCrossfade();
                first = false;
            }
            // Judged by what the decoder delivers, whatever it does with the bytes.
            if (silence && ringHolds(kind)) silence->m_sawData = true;
            if (silence && leaveIfSilent(kind, *silence)) {
                left = true;
                break;
            }
            const uint64_t before = livePcmBytesDelivered();
            kind.decodeOnce(*slot);
            ++calls;
            const bool gave = livePcmBytesDelivered() != before;
            m_deliveredThisCycle = true;
            waitConsumed();
            // A pause of the input's data: what it gave before goes out.
            if (gave)
                lastAudioMs = monotonicMs();
            else if (monotonicMs() - lastAudioMs >= decodedDataHub::kHandOffMs)
                handOverAndWait();
            // Heard once the encoders have it: time they take is not the input's silence.
            if (silence && gave) silence->heard();
        }
        // The input went off air: what the decoder still holds is played out first.
        // Not once the stop flag is set: the hub no longer waits for the encoders then,
        // so a drained block would replace one that an encoder is still reading. Not
        // for an input sent off for silence: it has nothing worth waiting for.
        if (!getStopFlag() && !left) {
            while (kind.finalizeOnce(*slot)) waitConsumed();
            waitConsumed();
        }
        releaseDecoder(slot);
        if (calls > 0) failures.forget();
        return true;
    } catch (const std::exception &e) {
        error = std::string("[DECODE] ") + e.what();
    } catch (...) {
        error = "[DECODE] Unknown exception";
    }
    releaseDecoder(slot);
    if (calls > 0) {
        // It played before it failed: a fault of this stream, logged every time.
        ELOG(error);
        failures.forget();
        return true;
    }
    failures.report(error);
    return false;
}

void decode::watchOnAir(silenceWatch &watch, bool active, const sourceID &source, const std::string &who,
                        uint64_t show, bool setUp, int boundMs, const liveKind &kind) {
    if (!active || getStopFlag() || sourceAndEndpointManager::currentSource() != source) {
        watch.stop();
        return;
    }
    watch.watch(who, show, setUp, boundMs);
    if (ringHolds(kind)) watch.m_sawData = true;
}

void decode::djStep() {
    djManager *manager = gDjManager;
    if (!manager) return;
    manager->disallowTransition();
    DJInfo dj;
    std::string type, address;
    unsigned port = 0;
    const bool active = manager->getActiveDJ(dj, type, address, port);
    const uint64_t show = manager->lastGrant();
    const sourceID source = sourceID::dj(uniString::utf8(dj.m_login));
    bool failed = false;
    // Until its stream is set up (its type known) a DJ has the set-up deadline that its
    // protocol also holds it to; its silence counts from then on.
    const bool setUp = !type.empty();
    watchOnAir(m_djSilence, active, source, dj.m_login, show, setUp,
               setUp ? gDecodeTimings.liveSilenceMs : gDjSetupDeadlineMs.load(), kDjInput);
    if (active && !getStopFlag() && setUp) {
        if (gConfig.djdebug()) DLOG("[DECODE] Decoding DJ stream. Type is [" + type + "]");
        failed = !playLive(kDjInput, m_djDecoder, type, m_djFailures, &m_djSilence);
    } else if (!active) {
        m_djFailures.forget();
    } else {
        leaveIfSilent(kDjInput, m_djSilence);
    }
    manager->allowTransition();
    // Rest with the gate open, so that a DJ waiting for this one to leave is not held up.
    if (failed) restAfterFailedAttempt(source, &m_djSilence);
}

void decode::captureStep() {
    if (currentType() != kCaptureInput.type) {
        m_captureFailures.forget();
        return;
    }
    if (!playLive(kCaptureInput, m_captureDecoder, "wav", m_captureFailures))
        restAfterFailedAttempt(sourceID::capture());
}

void decode::relayStep() {
    gSourceRelay.decoderAttached();
    std::string type, url;
    uint32_t bitrate = 0;
    const bool active = gSourceRelay.getRelayInfo(type, bitrate, url);
    bool failed = false;
    watchOnAir(m_relaySilence, active, sourceID::relay(), url, gSourceRelay.activation(), !type.empty(),
               gDecodeTimings.liveSilenceMs, kRelayInput);
    if (active && !getStopFlag() && !type.empty()) {
        if (gConfig.sourcerelaydebug()) DLOG("[DECODE] Decoding relay stream. Type is [" + type + "]");
        failed = !playLive(kRelayInput, m_relayDecoder, type, m_relayFailures, &m_relaySilence);
    } else if (!active) {
        m_relayFailures.forget();
    } else {
        leaveIfSilent(kRelayInput, m_relaySilence);
    }
    gSourceRelay.decoderDetached();
    if (failed) restAfterFailedAttempt(sourceID::relay(), &m_relaySilence);
}
