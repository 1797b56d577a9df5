/*
 * Wraps libavcodec's AAC encoder in a handle with settings records and frames its packets as ADTS,
 * ADIF, LATM, LOAS or raw data. A caller opens a handle, sets the output format, may set the
 * stream type and configuration, and then encodes; an accepted setting marks the codec for
 * reopening at the next call that needs it. PCM collects in a held frame, goes to the codec as
 * planar float, and the framed packets wait in a byte queue until an encode call has room for
 * them. A call without PCM flushes the held samples and the codec. An instance has no lock, so
 * only one thread at a time may use it.
 */
#include "audio/encoders/aacplus_kit.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "foundation/utilities.h"

namespace {

// The number of coming encode calls that fail on purpose: 0 is off, and a negative number fails
// them without end.
std::atomic<int> gFailEncodes{0};

// Samples per channel in one AAC-LC frame.
constexpr uint32_t kFrameSamples = 1024;
// The order is that of the MPEG-4 rate index, because a rate's position here goes into the stream
// headers: 44100 is 4. Moving an entry would make decoders play at a wrong rate.
constexpr uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                               22050, 16000, 12000, 11025, 8000,  7350};
constexpr uint32_t kMinBitrate = 8000;
// How many bytes already handed out may pile up at the front of the queue before pushQueue removes
// them.
constexpr size_t kQueueReserve = 65536;

int rateIndex(uint32_t rate) {
    for (size_t i = 0; i < std::size(kRates); ++i)
        if (kRates[i] == rate) return static_cast<int>(i);
    return -1;
}

// The most AAC allows: 6144 bits per channel per 1024-sample frame.
uint64_t maxBitrate(uint32_t rate, uint32_t channels) {
    // Stereo at 44100 Hz gives 6144 x 2 x 44100 / 1024 = 529200 bits per second.
    return 6144ull * channels * rate / kFrameSamples;
}

// The sign is tested before the cast, so a negative value gives "Unknown" like one past the end.
const char *textOf(int v, const char *const *names, size_t n) {
    return v >= 0 && static_cast<size_t>(v) < n ? names[v] : "Unknown";
}

// Most-significant-bit-first bit writer.
class bitWriter {
public:
    // Keeps a reference, so the vector must outlive the writer.
    explicit bitWriter(std::vector<uint8_t> &out) : m_out(out) {}
    // Appends the lowest bits of value and ignores higher ones: put(5, 3) adds 1, 0, 1. Bits
    // collect in m_acc and reach the vector once eight are together.
    void put(uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            m_acc = static_cast<uint8_t>((m_acc << 1) | ((value >> i) & 1u));
            if (++m_n == 8) {
                m_out.push_back(m_acc);
                m_acc = 0;
                m_n = 0;
            }
        }
    }
    // Fills the started byte with zero bits; after 3 bits it adds 5, on a byte boundary nothing.
    // Without it at the end, the last bits would stay in m_acc and be lost.
    void align() {
        if (m_n) put(0, 8 - m_n);
    }

private:
    std::vector<uint8_t> &m_out;
    uint8_t m_acc = 0;
    int m_n = 0;
};

// What a record must equal, apart from its one adjustable field, and what a refused record is
// reset to.
const aacPlusEncStreamType kStreamTypeDefaults{};
const aacPlusEncConfiguration kConfigurationDefaults{};

// Lets the setter refuse changes this encoder does not carry out. A field added to the record
// needs a line here, or its value would be accepted without effect.
bool sameExceptFormat(const aacPlusEncStreamType &a, const aacPlusEncStreamType &b) {
    const auto &x = a.bsConfig, &y = b.bsConfig;
    return x.adif.bOriginalCopyBit == y.adif.bOriginalCopyBit && x.adif.bHomeBit == y.adif.bHomeBit &&
           x.adts.bWriteAdtsCRCheck == y.adts.bWriteAdtsCRCheck && x.adts.bOriginalCopyBit == y.adts.bOriginalCopyBit &&
           x.adts.bHomeBit == y.adts.bHomeBit && x.adts.numSubFrames == y.adts.numSubFrames &&
           x.adts.bMp2AdtsPce == y.adts.bMp2AdtsPce && x.adts.sendAdtsPceInterval == y.adts.sendAdtsPceInterval &&
           x.adts.sendAdtsPceOffset == y.adts.sendAdtsPceOffset &&
           x.latmLoas.bSendMuxConfigInBand == y.latmLoas.bSendMuxConfigInBand &&
           x.latmLoas.bWriteCRCheck == y.latmLoas.bWriteCRCheck && x.latmLoas.numSubFrames == y.latmLoas.numSubFrames &&
           x.latmLoas.sendConfigDataInterval == y.latmLoas.sendConfigDataInterval &&
           x.latmLoas.sendConfigDataOffset == y.latmLoas.sendConfigDataOffset &&
           x.asc.signallingMode == y.asc.signallingMode && a.bWriteSbrCrc == b.bWriteSbrCrc &&
           a.sendSbrHeaderInterval == b.sendSbrHeaderInterval && a.sendSbrHeaderOffset == b.sendSbrHeaderOffset;
}

// The same test for the configuration, where qualityMode is the field left out.
bool sameExceptQuality(const aacPlusEncConfiguration &a, const aacPlusEncConfiguration &b) {
    return a.allowNarrowing == b.allowNarrowing && a.allowTns == b.allowTns && a.allowPns == b.allowPns &&
           a.requestedBandwidth == b.requestedBandwidth && a.codecDelay == b.codecDelay &&
           a.effectiveBandwidth == b.effectiveBandwidth;
}

} // namespace

// The state behind a handle. The settings, held PCM and queue survive a reopening; the codec, its
// frame and its packet are made anew.
struct aacPlusEncInstance {
    uint32_t sampleRate;
    uint32_t channels;
    int rateIdx;
    aacPlusEncOutputFormat format;
    bool formatSet = false;
    aacPlusEncStreamType streamType;
    aacPlusEncConfiguration configuration;
    // The last accepted values, kept apart because callers edit the records in place and a refusal
    // must restore them.
    int acceptedFormat = aacFormatADTS;
    int acceptedQuality = aacQualityFast;
    bool reopen = true;

    AVCodecContext *ctx = nullptr;
    AVFrame *frame = nullptr;
    AVPacket *pkt = nullptr;
    int64_t pts = 0;
    bool flushed = false;
    // Not cleared when the codec reopens, so an instance writes its ADIF header once.
    bool adifWritten = false;

    std::vector<int16_t> held; // PCM of the frame being filled
    uint32_t heldFrames = 0;
    std::vector<uint8_t> queue;
    // Bytes before this index have been handed out already.
    size_t qHead = 0;
    std::vector<uint8_t> scratch; // one framed block

    ~aacPlusEncInstance() { closeLibrary(); }

    // The library's free functions accept null and reset the pointer, so this also works on a
    // half-opened or already closed instance.
    void closeLibrary() {
        av_packet_free(&pkt);
        av_frame_free(&frame);
        avcodec_free_context(&ctx);
    }

    // Builds the codec from the stored settings. On failure reopen stays true, so the next ready
    // call tries again, and whatever was allocated is freed then or by the destructor.
    bool openLibrary() {
        closeLibrary();
        // A new codec accepts PCM again, even after a flush.
        flushed = false;
        pts = 0;
        // The library's own console lines (statistics, frames left at close) are not
        // the daemon's log; failures come back through our results.
        static const bool quiet = (av_log_set_level(AV_LOG_QUIET), true);
        (void)quiet;
        // Chosen by name to get FFmpeg's own AAC encoder and not another one registered for the
        // same codec.
        const AVCodec *codec = avcodec_find_encoder_by_name("aac");
        if (!codec) return false;
        ctx = avcodec_alloc_context3(codec);
        frame = av_frame_alloc();
        pkt = av_packet_alloc();
        if (!ctx || !frame || !pkt) return false;
        // The encoder takes planar float, which is why encodeHeld splits the channels.
        ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
        ctx->sample_rate = static_cast<int>(sampleRate);
        av_channel_layout_default(&ctx->ch_layout, static_cast<int>(channels));
        ctx->bit_rate = format.bitRate;
        // One tick is one sample, so pts can simply count sample frames.
        ctx->time_base = AVRational{1, static_cast<int>(sampleRate)};
        if (avcodec_open2(ctx, codec, nullptr) < 0) return false;
        // Format, sample count and channel layout must be set before av_frame_get_buffer, which
        // sizes the planes from them.
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->nb_samples = kFrameSamples;
        frame->sample_rate = ctx->sample_rate;
        if (av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout) < 0) return false;
        if (av_frame_get_buffer(frame, 0) < 0) return false;
        reopen = false;
        return true;
    }

    // Opens the library when a record was set since the last opening.
    bool ready() {
        // Without an accepted output format there is no bit rate to open the codec with.
        if (!formatSet) return false;
        if (reopen || !ctx) return openLibrary();
        return true;
    }

    size_t queued() const { return queue.size() - qHead; }

    // Appends n bytes. A queue read to its end is emptied first; otherwise the read part is cut
    // off only once it passes 65536 bytes, so the unread bytes are not moved on each packet.
    void pushQueue(const uint8_t *p, size_t n) {
        if (qHead && qHead == queue.size()) {
            queue.clear();
            qHead = 0;
        } else if (qHead > kQueueReserve) {
            queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(qHead));
            qHead = 0;
        }
        queue.insert(queue.end(), p, p + n);
    }

    // Builds the header that precedes an ADIF stream: 102 bits, 2 bits of alignment and the empty
    // comment's length byte, 14 bytes in all. Each width is fixed by the format; one wrong width
    // shifts all fields after it.
    void writeAdif() {
        scratch.clear();
        bitWriter w(scratch);
        for (char c : {'A', 'D', 'I', 'F'}) w.put(static_cast<uint8_t>(c), 8);
        w.put(0, 1);                 // copyright_id_present
        w.put(0, 1);                 // original_copy
        w.put(0, 1);                 // home
        w.put(1, 1);                 // bitstream_type: variable rate
        // The highest accepted rate, 1152000 for stereo at 96000 Hz, fits the 23 bits.
        w.put(format.bitRate, 23);   // bitrate
        w.put(0, 4);                 // num_program_config_elements - 1
        // program_config_element
        w.put(0, 4);                 // element_instance_tag
        w.put(1, 2);                 // object_type: LC
        w.put(static_cast<uint32_t>(rateIdx), 4);
        w.put(1, 4);                 // num_front_channel_elements
        w.put(0, 4);                 // num_side_channel_elements
        w.put(0, 4);                 // num_back_channel_elements
        w.put(0, 2);                 // num_lfe_channel_elements
        w.put(0, 3);                 // num_assoc_data_elements
        w.put(0, 4);                 // num_valid_cc_elements
        w.put(0, 1);                 // mono_mixdown_present
        w.put(0, 1);                 // stereo_mixdown_present
        w.put(0, 1);                 // matrix_mixdown_idx_present
        // The single front element is a channel pair for stereo and a single channel for mono.
        w.put(channels == 2 ? 1 : 0, 1); // front_element_is_cpe
        w.put(0, 4);                 // front_element_tag_select
        w.align();
        w.put(0, 8);                 // comment_field_bytes
        pushQueue(scratch.data(), scratch.size());
    }

    // AudioMuxElement(1) with its StreamMuxConfig, payload and alignment.
    void audioMuxElement(bitWriter &w, const uint8_t *data, size_t n) {
        // Zero means that the configuration follows in this element, so a decoder can join the
        // stream at any of them.
        w.put(0, 1);   // useSameStreamMux
        w.put(0, 1);   // audioMuxVersion
        w.put(1, 1);   // allStreamsSameTimeFraming
        w.put(0, 6);   // numSubFrames - 1
        w.put(0, 4);   // numProgram - 1
        w.put(0, 3);   // numLayer - 1
        // AudioSpecificConfig: LC, rate index, channel configuration, GASpecificConfig 0 0 0
        w.put(2, 5);
        w.put(static_cast<uint32_t>(rateIdx), 4);
        w.put(channels, 4);
        w.put(0, 3);
        w.put(0, 3);   // frameLengthType
        // All ones mark a variable rate stream, for which no buffer level is given.
        w.put(0xFF, 8); // latmBufferFullness
        w.put(0, 1);   // otherDataPresent
        w.put(0, 1);   // crcCheckPresent
        size_t left = n;
        // The length is a run of 255s and a last byte below 255: 600 becomes 255, 255, 90, and 510
        // becomes 255, 255, 0. The last byte is needed even when it is 0, because it ends the run.
        while (left >= 255) {
            w.put(255, 8);
            left -= 255;
        }
        w.put(static_cast<uint32_t>(left), 8);
        // 45 bits precede the length bytes, so the payload starts 5 bits into a byte and has to go
        // through the bit writer; the alignment then adds 3 bits.
        for (size_t i = 0; i < n; ++i) w.put(data[i], 8);
        w.align();
    }

    // Wraps one packet in the chosen format and queues it. Returns false, with nothing queued,
    // when the block is too long for its length field or the format is unknown.
    bool frameBlock(const uint8_t *data, size_t n) {
        switch (streamType.bsFormat) {
        case aacFormatADTS: {
            // The length counts the 7 header bytes too and has 13 bits, hence the limit of 8191.
            size_t len = n + 7;
            if (len > 8191) return false;
            uint8_t h[7];
            h[0] = 0xFF;
            h[1] = 0xF1; // MPEG-4, layer 0, no CRC
            // The profile is the object type less one, so LC is 1. At 44100 Hz in stereo this byte
            // is 0x50 and the channel bits of the next one are 0x80.
            h[2] = static_cast<uint8_t>((1u << 6) | (static_cast<uint32_t>(rateIdx) << 2) | (channels >> 2));
            h[3] = static_cast<uint8_t>(((channels & 3u) << 6) | (len >> 11));
            // The length is split into 2, 8 and 3 bits: 407 puts 0 into h[3], 50 into h[4] and 7
            // into the top of h[5].
            h[4] = static_cast<uint8_t>((len >> 3) & 0xFF);
            h[5] = static_cast<uint8_t>(((len & 7u) << 5) | 0x1F);
            // With the low five bits of h[5] this makes eleven ones, the mark for variable rate;
            // the two zero bits mean one AAC frame in the block.
            h[6] = 0xFC;
            pushQueue(h, 7);
            pushQueue(data, n);
            return true;
        }
        case aacFormatADIF:
            // The header goes ahead of the first packet only; later ones follow it bare.
            if (!adifWritten) {
                writeAdif();
                adifWritten = true;
            }
            pushQueue(data, n);
            return true;
        case aacFormatRAW:
            pushQueue(data, n);
            return true;
        case aacFormatLATM:
        case aacFormatLOAS: {
            scratch.clear();
            bitWriter w(scratch);
            audioMuxElement(w, data, n);
            if (streamType.bsFormat == aacFormatLOAS) {
                size_t len = scratch.size();
                if (len > 8191) return false;
                // An 11-bit sync word and a 13-bit length that leaves out these three bytes: an
                // element of 407 bytes gives 0x56, 0xE1, 0x97.
                uint8_t h[3] = {0x56, static_cast<uint8_t>(0xE0 | (len >> 8)), static_cast<uint8_t>(len & 0xFF)};
                pushQueue(h, 3);
            }
            pushQueue(scratch.data(), scratch.size());
            return true;
        }
        default:
            return false;
        }
    }

    // Frames and queues what the codec has ready, which may be nothing, since it holds back its
    // first input.
    bool drainPackets() {
        for (;;) {
            int r = avcodec_receive_packet(ctx, pkt);
            // Wanting more input and having reached the end after a flush are both normal ends of
            // the loop.
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
            if (r < 0) return false;
            bool ok = frameBlock(pkt->data, static_cast<size_t>(pkt->size));
            // Released before ok is tested, so a packet that could not be framed does not leak.
            av_packet_unref(pkt);
            if (!ok) return false;
        }
    }

    // Sends the held samples as one frame and collects the packets. The frame is shorter than 1024
    // samples only when a flush sends the last one.
    bool encodeHeld() {
        // The codec may still hold a reference to the buffer from the previous call; this gives
        // the frame a private one before it is overwritten.
        if (av_frame_make_writable(frame) < 0) return false;
        frame->nb_samples = static_cast<int>(heldFrames);
        for (uint32_t c = 0; c < channels; ++c) {
            float *dst = reinterpret_cast<float *>(frame->extended_data[c]);
            // Takes channel c out of the interleaved samples and scales to -1.0 up to just below
            // 1.0: 16384 becomes 0.5.
            for (uint32_t i = 0; i < heldFrames; ++i) dst[i] = held[i * channels + c] / 32768.0f;
        }
        frame->pts = pts;
        pts += heldFrames;
        // Cleared before sending, so a frame the codec refuses is not sent again.
        heldFrames = 0;
        if (avcodec_send_frame(ctx, frame) < 0) return false;
        // Emptying the codec after each frame keeps it ready to accept the next one.
        return drainPackets();
    }
};

const char *aacQualityModeText(int v) {
    // The value is the index in this and the following tables, so the names must keep the order of
    // the constants.
    static const char *const n[] = {"Fast", "Medium", "Highest"};
    return textOf(v, n, std::size(n));
}
const char *aacSignallingModeText(int v) {
    static const char *const n[] = {"Implicit", "Explicit BC", "Explicit NON_BC", "Explicit BC_PS",
                                    "Explicit NON_BC_PS"};
    return textOf(v, n, std::size(n));
}
const char *aacBitstreamFormatText(int v) {
    // The last name can be printed, but aacPlusEncSetStreamType refuses formats beyond
    // aacFormatRAW.
    static const char *const n[] = {"ADTS", "ADIF", "LATM", "LOAS", "RAW", "ADTS-MP4"};
    return textOf(v, n, std::size(n));
}
const char *aacSignalTypeText(int v) {
    static const char *const n[] = {"Default", "Speech"};
    return textOf(v, n, std::size(n));
}
const char *aacSbrModeText(int v) {
    static const char *const n[] = {"Undefined", "Off", "Normal", "Oversampled"};
    return textOf(v, n, std::size(n));
}
const char *aacChannelModeText(int v) {
    static const char *const n[] = {"Undefined",    "Mono",          "Stereo",       "Independent Stereo",
                                    "Parametric Stereo", "Dual channel Stereo", "4 Channel", "4 Channel Mpeg",
                                    "5 Channel",    "5.1 Channel",   "6 Channel",    "6.1 Channel",
                                    "7.1 Channel"};
    return textOf(v, n, std::size(n));
}

std::string aacOutputFormatText(const aacPlusEncOutputFormat &f) {
    return "sample rate=" + tos(f.sampleRate) + " channelMode=" + aacChannelModeText(f.channelMode) +
           " sbrMode=" + aacSbrModeText(f.sbrMode) + " bitRate=" + tos(f.bitRate) +
           " signalType=" + aacSignalTypeText(f.signalType);
}

std::string aacStreamTypeText(const aacPlusEncStreamType &s) {
    const auto &c = s.bsConfig;
    std::string adif = "bOriginalCopyBit=" + tos(c.adif.bOriginalCopyBit) + " bHomeBit=" + tos(c.adif.bHomeBit);
    std::string adts = "bWriteAdtsCRCheck=" + tos(c.adts.bWriteAdtsCRCheck) +
                       " bOriginalCopyBit=" + tos(c.adts.bOriginalCopyBit) + " bHomeBit=" + tos(c.adts.bHomeBit) +
                       " numSubFrames=" + tos(c.adts.numSubFrames) + " bMp2AdtsPce=" + tos(c.adts.bMp2AdtsPce) +
                       " sendAdtsPceInterval=" + tos(c.adts.sendAdtsPceInterval) +
                       " sendAdtsPceOffset=" + tos(c.adts.sendAdtsPceOffset);
    std::string latm = "bSendMuxConfigInBand=" + tos(c.latmLoas.bSendMuxConfigInBand) +
                       " bWriteCRCheck=" + tos(c.latmLoas.bWriteCRCheck) +
                       " numSubFrames=" + tos(c.latmLoas.numSubFrames) +
                       " sendConfigDataInterval=" + tos(c.latmLoas.sendConfigDataInterval) +
                       " sendConfigDataOffset=" + tos(c.latmLoas.sendConfigDataOffset);
    std::string asc = std::string("signallingMode=") + aacSignallingModeText(c.asc.signallingMode);
    return std::string("bsFormat=") + aacBitstreamFormatText(s.bsFormat) + " bsConfig=adifConfig=" + adif +
           " adtsConfig=" + adts + " latmLoasConfig=" + latm + " ascConfig=" + asc +
           " bWriteSbrCrc=" + tos(s.bWriteSbrCrc) + " sendSbrHeaderInterval=" + tos(s.sendSbrHeaderInterval) +
           " sendSbrHeaderOffset=" + tos(s.sendSbrHeaderOffset);
}

std::string aacConfigurationText(const aacPlusEncConfiguration &c) {
    return std::string("qualityMode=") + aacQualityModeText(c.qualityMode) +
           " allowNarrowing=" + tos(c.allowNarrowing) + " allowTns=" + tos(c.allowTns) +
           " allowPns=" + tos(c.allowPns) + " requestedBandwidth=" + tos(c.requestedBandwidth) +
           " codecDelay=" + tos(c.codecDelay) + " effectiveBandwidth=" + tos(c.effectiveBandwidth);
}

// Reports the first setting the encoder would refuse, or an empty string. When option is given it
// receives the setting's name, but only on a fault; otherwise it is left as it was.
std::string aacPlusEncSettingsError(int sampleRate, int channels, int bitrate, int format, const char **option) {
    auto fault = [option](const char *at, std::string why) {
        if (option) *option = at;
        return why;
    };
    if (sampleRate <= 0 || rateIndex(static_cast<uint32_t>(sampleRate)) < 0)
        return fault("samplerate", "AAC sample rate " + tos(sampleRate) +
                                       " is not an MPEG-4 rate (7350, 8000, 11025, 12000, 16000, 22050, 24000, "
                                       "32000, 44100, 48000, 64000, 88200, 96000)");
    if (channels != 1 && channels != 2)
        return fault("channels", "AAC channel count " + tos(channels) + " is not 1 or 2");
    // Needs a valid rate and channel count, so it must follow their checks.
    uint64_t most = maxBitrate(static_cast<uint32_t>(sampleRate), static_cast<uint32_t>(channels));
    // The signed comparison comes first: a negative bit rate cast to unsigned would be reported
    // only by luck of its size.
    if (bitrate < static_cast<int>(kMinBitrate) || static_cast<uint64_t>(bitrate) > most)
        return fault("bitrate", "AAC bit rate " + tos(bitrate) + " is outside " + tos(kMinBitrate) + " to " +
                                    tos(most) + " at " + tos(sampleRate) + " Hz with " + tos(channels) + " channel" +
                                    (channels == 1 ? "" : "s"));
    if (format < 0 || format > aacFormatRAW)
        return fault("aacformat", "AAC bitstream format " + tos(format) +
                                      " is not 0 (ADTS), 1 (ADIF), 2 (LATM), 3 (LOAS) or 4 (RAW)");
    return "";
}

// Returns null for an unsupported rate or channel count or when memory runs out. No codec is
// opened yet, and the last three arguments are ignored. The caller owns the handle and ends it
// with aacPlusEncClose.
aacPlusEncHandle aacPlusEncOpen(uint32_t sampleRate, uint32_t channels, uint32_t, uint32_t, uint32_t) {
    int idx = rateIndex(sampleRate);
    if (idx < 0 || (channels != 1 && channels != 2)) return nullptr;
    auto *h = new (std::nothrow) aacPlusEncInstance;
    if (!h) return nullptr;
    h->sampleRate = sampleRate;
    h->channels = channels;
    h->rateIdx = idx;
    try {
        // Full size from the start, 2048 samples in stereo, because the encode call writes through
        // a plain pointer and never grows it.
        h->held.resize(static_cast<size_t>(kFrameSamples) * channels);
        h->queue.reserve(kQueueReserve * 2);
        h->scratch.reserve(8192);
    } catch (const std::bad_alloc &) {
        delete h;
        return nullptr;
    }
    return h;
}

// Zero or undefined fields mean the instance's own values and are filled in on success. A refused
// record is not modified, and the earlier format stays in force.
int aacPlusEncSetOutputFormat(aacPlusEncHandle h, aacPlusEncOutputFormat *f) {
    if (!h || !f) return -1;
    const int mode = h->channels == 1 ? aacChannelMono : aacChannelStereo;
    bool ok = (f->sampleRate == 0 || f->sampleRate == h->sampleRate) &&
              (f->channelMode == aacChannelUndefined || f->channelMode == mode) &&
              (f->sbrMode == aacSbrUndefined || f->sbrMode == aacSbrOff) && f->signalType == aacSignalDefault &&
              f->bitRate >= kMinBitrate && f->bitRate <= maxBitrate(h->sampleRate, h->channels);
    if (!ok) return -1;
    f->sampleRate = h->sampleRate;
    f->channelMode = mode;
    f->sbrMode = aacSbrOff;
    h->format = *f;
    h->formatSet = true;
    h->reopen = true;
    return 0;
}

// Gives out the instance's own record, not a copy. Edits land in it directly, and
// aacPlusEncSetStreamType is what checks them.
aacPlusEncStreamType *aacPlusEncGetStreamType(aacPlusEncHandle h) { return h ? &h->streamType : nullptr; }

int aacPlusEncSetStreamType(aacPlusEncHandle h, aacPlusEncStreamType *t) {
    if (!h || !t) return -1;
    if (t->bsFormat < aacFormatADTS || t->bsFormat > aacFormatRAW || !sameExceptFormat(*t, kStreamTypeDefaults)) {
        // The caller may have edited the instance's own record: put back what holds.
        h->streamType = kStreamTypeDefaults;
        h->streamType.bsFormat = h->acceptedFormat;
        return -1;
    }
    // When t is this same record the assignment changes nothing.
    h->streamType = *t;
    h->acceptedFormat = t->bsFormat;
    h->reopen = true;
    return 0;
}

aacPlusEncConfiguration *aacPlusEncGetConfiguration(aacPlusEncHandle h) { return h ? &h->configuration : nullptr; }

int aacPlusEncSetConfiguration(aacPlusEncHandle h, aacPlusEncConfiguration *c) {
    if (!h || !c) return -1;
    if (c->qualityMode < aacQualityFast || c->qualityMode > aacQualityHighest ||
        !sameExceptQuality(*c, kConfigurationDefaults)) {
        // As with the stream type, a refused edit must not remain in the instance's own record.
        h->configuration = kConfigurationDefaults;
        h->configuration.qualityMode = h->acceptedQuality;
        return -1;
    }
    // Every quality mode keeps libavcodec's own coder choice (its "fast" coder).
    h->configuration = *c;
    h->acceptedQuality = c->qualityMode;
    h->reopen = true;
    return 0;
}

// Opens the codec if a setting changed, so a setup can use it to find failures early. The size is
// one AAC frame of PCM, 4096 bytes in stereo.
int aacPlusEncGetOptimumFeedSize(aacPlusEncHandle h, uint32_t *bytes) {
    if (!h || !bytes) return -1;
    if (!h->ready()) return -1;
    *bytes = kFrameSamples * 2 * h->channels;
    return 0;
}

// Takes PCM and hands out queued output. outBytes carries the capacity in and the bytes written
// out; consumed may come back smaller than bytes, and the caller then offers the rest again.
int aacPlusEncEncode(aacPlusEncHandle h, const uint8_t *pcm, uint32_t bytes, uint32_t *consumed, uint8_t *out,
                     uint32_t *outBytes, uint32_t, uint32_t, uint32_t) {
    if (!h || !consumed || !outBytes) return aacEncBadArgument;
    // Read before the count is cleared, so the early returns below report nothing taken and
    // nothing written.
    const uint32_t capacity = *outBytes;
    *consumed = 0;
    *outBytes = 0;
    // Null pointers are accepted only together with a size of zero.
    if ((bytes > 0 && !pcm) || (capacity > 0 && !out)) return aacEncBadArgument;
    int fails = gFailEncodes.load();
    while (fails != 0) {
        if (fails < 0) return aacEncLibraryFailure;
        // Lowers the count by one even when several threads encode; a failed exchange reloads
        // fails and the loop decides anew.
        if (gFailEncodes.compare_exchange_weak(fails, fails - 1)) return aacEncLibraryFailure;
    }
    // Tested apart from ready, so that a missing output format is not reported as a library
    // failure.
    if (!h->formatSet) return aacEncNotReady;
    if (!h->ready()) return aacEncLibraryFailure;

    if (bytes > 0) {
        // A flushed codec takes no more input until a setting has it reopened.
        if (h->flushed) return aacEncNotReady;
        const uint32_t frameBytes = 2 * h->channels;
        // Bytes of a partial sample frame at the end are not counted as consumed.
        uint32_t frames = bytes / frameBytes;
        uint32_t taken = 0;
        // Stops taking PCM once the queue can fill the caller's buffer, which keeps the queue from
        // growing when output is fetched slowly. With a capacity of 0 nothing is taken.
        while (taken < frames && h->queued() < capacity) {
            // Takes at most what completes the held frame: with 1000 held and 500 offered, first
            // 24 and then 476.
            uint32_t n = std::min(frames - taken, kFrameSamples - h->heldFrames);
            const uint8_t *src = pcm + static_cast<size_t>(taken) * frameBytes;
            int16_t *dst = h->held.data() + static_cast<size_t>(h->heldFrames) * h->channels;
            // Samples are put together from bytes, low byte first, so pcm needs no alignment and
            // the result does not depend on the machine's byte order.
            for (uint32_t i = 0; i < n * h->channels; ++i)
                dst[i] = static_cast<int16_t>(static_cast<uint16_t>(src[2 * i]) |
                                              (static_cast<uint16_t>(src[2 * i + 1]) << 8));
            h->heldFrames += n;
            taken += n;
            // A failed frame is dropped and the call takes nothing: the caller offers
            // the same PCM again and gets no part of it twice.
            if (h->heldFrames == kFrameSamples && !h->encodeHeld()) return aacEncLibraryFailure;
        }
        *consumed = taken * frameBytes;
    } else if (!h->flushed) {
        if (h->heldFrames > 0 && !h->encodeHeld()) return aacEncLibraryFailure;
        // A null frame tells the codec that the input has ended; the drain then runs until it
        // reports its end.
        if (avcodec_send_frame(h->ctx, nullptr) < 0 || !h->drainPackets()) return aacEncLibraryFailure;
        // Later calls without PCM skip the flush and only hand out the rest of the queue.
        h->flushed = true;
    } else if (h->queued() == 0) {
        return aacEncFlushedEmpty;
    }

    size_t give = std::min<size_t>(h->queued(), capacity);
    if (give) {
        std::memcpy(out, h->queue.data() + h->qHead, give);
        // Only the index moves; the bytes are removed by a later pushQueue.
        h->qHead += give;
    }
    *outBytes = static_cast<uint32_t>(give);
    // A flush that has nothing to give reports the end at once and not an ok with zero bytes.
    if (bytes == 0 && give == 0) return aacEncFlushedEmpty;
    return aacEncOk;
}

// Frees the codec through the destructor and drops output still queued, so flush first to keep the
// tail. Null does nothing.
void aacPlusEncClose(aacPlusEncHandle h) { delete h; }

void aacPlusEncFailEncodesForTesting(int n) { gFailEncodes.store(n); }
