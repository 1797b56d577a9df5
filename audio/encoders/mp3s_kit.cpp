/*
 * Feeds 16-bit samples to LAME and keeps the encoded bytes in a queue per handle, from which each
 * encode call hands out what the caller's buffer can hold. The order is open, initialise, encode
 * with samples, encode without samples to flush and drain, and close. Settings are checked against
 * a table of rates before LAME sees them. Stream state lives in the handle without a lock, so
 * calls on one handle must not overlap, while the test switch acts on all handles.
 */
#include "audio/encoders/mp3s_kit.h"

#include <lame/lame.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "foundation/utilities.h"

namespace {

// Atomic, so it can be set from another thread than the one that encodes.
std::atomic<bool> gFailEncode{false};

// Mp3sEnc_EncodeFrame passes the caller's samples on by a pointer cast, which needs equal sizes.
static_assert(sizeof(short) == sizeof(int16_t), "LAME takes 16-bit samples as short");

// LAME encodes this many frames per call into its worst-case output size.
constexpr int kChunkFrames = 4096;
// lame.h's bound for the output of n samples per channel: 1.25 n + 7200.
constexpr size_t kChunkOutBytes = kChunkFrames * 5 / 4 + 7200;
// Room reserved at open: several chunks, more than an encode pass of 32,768 samples
// makes, so the queue does not grow while it is fed as our callers feed it.
constexpr size_t kQueueReserve = 262144;

// The count is stored because the tables differ in length. The layer text serves only the error
// message.
struct rateRow {
    int rate;
    const int *kbps;
    size_t count;
    const char *layer;
};

// The three tables must stay in ascending order, since mp3sEncNominalBitrate takes the first and
// last entries as the limits.
constexpr int kMpeg1[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
constexpr int kMpeg2[] = {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
constexpr int kMpeg25[] = {8, 16, 24, 32, 40, 48, 56, 64};

constexpr rateRow kRates[] = {
    {8000, kMpeg25, std::size(kMpeg25), "MPEG-2.5"},  {11025, kMpeg25, std::size(kMpeg25), "MPEG-2.5"},
    {12000, kMpeg25, std::size(kMpeg25), "MPEG-2.5"}, {16000, kMpeg2, std::size(kMpeg2), "MPEG-2"},
    {22050, kMpeg2, std::size(kMpeg2), "MPEG-2"},     {24000, kMpeg2, std::size(kMpeg2), "MPEG-2"},
    {32000, kMpeg1, std::size(kMpeg1), "MPEG-1"},     {44100, kMpeg1, std::size(kMpeg1), "MPEG-1"},
    {48000, kMpeg1, std::size(kMpeg1), "MPEG-1"},
};

// Matches exactly and never picks a nearby rate, so 44000 gives null.
const rateRow *findRate(int rate) {
    for (const auto &r : kRates)
        if (r.rate == rate) return &r;
    return nullptr;
}

// The rates of a row in bit/s, the unit the bitrate option is given in.
std::string bitrateList(const rateRow &row) {
    std::string s;
    for (size_t i = 0; i < row.count; ++i) s += (i ? ", " : "") + tos(row.kbps[i] * 1000);
    return s + " bit/s";
}

// The average rates of the five VBR levels (modes 1 to 5: LAME's -V8, -V6, -V4, -V2 and
// -V0) for music at 44.1 kHz in stereo, in kbit/s.
constexpr int kVbrNominalKbps[] = {85, 115, 165, 190, 245};

} // namespace

// Owns the LAME state and the queue. The bytes from qHead up to qTail are waiting to be handed
// out, and those outside that range are free.
struct mp3sEncInstance {
    lame_global_flags *lame = nullptr;
    int channels = 0;
    bool initialised = false;
    // Never cleared once set, so a flushed handle takes no more samples and a new stream needs a
    // new handle.
    bool flushed = false;
    std::vector<uint8_t> queue;    // encoded bytes not yet handed out
    size_t qHead = 0;
    size_t qTail = 0;

    ~mp3sEncInstance() {
        // The pointer is null when lame_init failed during open.
        if (lame) lame_close(lame);
    }

    size_t queued() const { return qTail - qHead; }

    // Makes room for n more bytes at the tail; grows only when a caller feeds more at
    // once than the reserve holds.
    uint8_t *reserveTail(size_t n) {
        // Moves the waiting bytes to the front so that space already handed out is used again:
        // head 3000 and tail 10000 become 0 and 7000. The ranges can overlap, hence memmove.
        if (qHead) {
            std::memmove(queue.data(), queue.data() + qHead, queued());
            qTail -= qHead;
            qHead = 0;
        }
        // Growing may move the storage, so a pointer from an earlier call must not be kept. The
        // caller advances qTail by what LAME really stored.
        if (queue.size() - qTail < n) queue.resize(qTail + n);
        return queue.data() + qTail;
    }
};

mp3sEncLibraryInfo mp3sEncGetLibraryInfo() {
    return {get_lame_version(), get_lame_os_bitness()};
}

// Reports the first problem found. The sample rate comes first because the bit rate check needs
// its row.
std::string mp3sEncSettingsError(int sampleRate, int bitrate, int channels, int quality, int mode, int *code) {
    // Every return goes through here, so a given code is also set on success.
    auto fail = [code](int c, std::string why) {
        if (code) *code = c;
        return why;
    };
    const rateRow *row = findRate(sampleRate);
    if (!row)
        return fail(mp3sOpenBadSampleRate,
                    "MP3 sample rate " + tos(sampleRate) +
                        " is not an MPEG rate (8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000)");
    if (channels != 1 && channels != 2)
        return fail(mp3sOpenBadChannels, "MP3 channel count " + tos(channels) + " is not 1 or 2");
    if (quality != 0 && quality != 1)
        return fail(mp3sOpenBadQuality, "MP3 quality " + tos(quality) + " is not 0 or 1");
    if (mode < 0 || mode > 5)
        return fail(mp3sOpenBadMode, "MP3 mode " + tos(mode) + " is not 0 (CBR) to 5 (VBR levels)");
    // CBR needs an exact table entry: at 44100 Hz, 128000 passes and 128500 is refused. VBR
    // accepts any rate from 0 up.
    if (mode == 0) {
        bool listed = false;
        for (size_t i = 0; i < row->count; ++i) listed = listed || bitrate == row->kbps[i] * 1000;
        if (!listed)
            return fail(mp3sOpenBadBitrate, "MP3 bit rate " + tos(bitrate) + " bit/s is not an " + row->layer +
                                                " rate at " + tos(sampleRate) + " Hz (" + bitrateList(*row) + ")");
    } else if (bitrate < 0) {
        return fail(mp3sOpenBadVbrBitrate, "MP3 VBR bit rate " + tos(bitrate) +
                                               " is below 0 (0, or the nominal bit rate the stream is paced at)");
    }
    return fail(mp3sOpenOk, "");
}

int mp3sEncNominalBitrate(int sampleRate, int channels, int mode) {
    const rateRow *row = findRate(sampleRate);
    if (!row || mode < 1 || mode > 5 || channels < 1) return 0;
    // Mono counts as half of stereo, and rates below 44100 Hz scale down in proportion. Mode 5 in
    // mono at 24000 Hz gives 245 * 0.5 * 24000 / 44100, about 66.7, cut to 66 and returned as
    // 66000.
    double kbps = kVbrNominalKbps[mode - 1] * (channels == 1 ? 0.5 : 1.0);
    if (sampleRate < 44100) kbps = kbps * sampleRate / 44100.0;
    // Within what the rate's frames can carry.
    const int lowest = row->kbps[0], highest = row->kbps[row->count - 1];
    // Mode 1 in mono at 8000 Hz comes to 7 and is raised to the table's lowest, 8, so 8000 is
    // returned.
    return std::clamp(static_cast<int>(kbps), lowest, highest) * 1000;
}

int Mp3sEnc_Open(mp3sEncHandle *handle, int sampleRate, int bitrate, int channels, int quality, int mode) {
    if (!handle) return mp3sOpenLibraryFailure;
    *handle = nullptr;
    int code = 0;
    mp3sEncSettingsError(sampleRate, bitrate, channels, quality, mode, &code);
    if (code) return code;

    // Failures are reported as codes, so running out of memory must not throw here. The queue's
    // allocation is caught below for the same reason.
    auto *inst = new (std::nothrow) mp3sEncInstance;
    if (!inst) return mp3sOpenLibraryFailure;
    inst->lame = lame_init();
    bool ok = inst->lame != nullptr;
    if (ok) {
        lame_global_flags *g = inst->lame;
        // The chain stops at the first setting LAME refuses. On its quality scale a lower number
        // is better and slower, so quality 1 selects 2 and quality 0 selects 3.
        ok = lame_set_num_channels(g, channels) == 0 && lame_set_in_samplerate(g, sampleRate) == 0 &&
             lame_set_out_samplerate(g, sampleRate) == 0 &&
             lame_set_mode(g, channels == 1 ? MONO : JOINT_STEREO) == 0 &&
             lame_set_quality(g, quality == 1 ? 2 : 3) == 0 && lame_set_bWriteVbrTag(g, 0) == 0;
        lame_set_write_id3tag_automatic(g, 0);
        if (ok && mode == 0) {
            // LAME takes kbit/s. The division is exact because the check let only whole thousands
            // through.
            ok = lame_set_VBR(g, vbr_off) == 0 && lame_set_brate(g, bitrate / 1000) == 0;
        } else if (ok) {
            // The bit rate is not given to LAME in VBR; only the level counts, so mode 3 sets 4.
            ok = lame_set_VBR(g, vbr_default) == 0 && lame_set_VBR_q(g, 10 - 2 * mode) == 0;
        }
    }
    if (ok) {
        try {
            inst->channels = channels;
            inst->queue.resize(kQueueReserve);
        } catch (const std::bad_alloc &) {
            ok = false;
        }
    }
    if (!ok) {
        // The destructor closes LAME, so no separate clean-up is needed for a partly built
        // instance.
        delete inst;
        return mp3sOpenLibraryFailure;
    }
    *handle = inst;
    return mp3sOpenOk;
}

int mp3sEncInitialise(mp3sEncHandle handle, int *srfnf) {
    if (!handle) return mp3sOpenLibraryFailure;
    // The parameters are fixed once, after all the setters in open. A repeated call only reports
    // the frame count.
    if (!handle->initialised) {
        if (lame_init_params(handle->lame) < 0) return mp3sOpenLibraryFailure;
        handle->initialised = true;
    }
    if (srfnf) *srfnf = lame_get_frameNum(handle->lame);
    return 0;
}

int Mp3sEnc_EncodeFrame(mp3sEncHandle handle, const int16_t *samples, int *samplesAvailable, int *srfnf,
                        int outCapacity, uint8_t *out, int *bytesWritten) {
    // Negative values are refused before the casts to size_t below, where they would become huge.
    // A null out is accepted only with capacity 0.
    if (!handle || !samplesAvailable || !bytesWritten || outCapacity < 0 || *samplesAvailable < 0 ||
        (outCapacity > 0 && !out))
        return mp3sEncodeBadArgument;
    *bytesWritten = 0;
    if (!handle->initialised) return mp3sEncodeNotInitialised;
    if (gFailEncode.load(std::memory_order_relaxed)) return mp3sEncodeLibraryFailure;
    const int ch = handle->channels;
    int available = *samplesAvailable;
    // In stereo an odd sample count would split a frame. Without samples the pointer may be null,
    // as a flush does not read it.
    if (available > 0 && (!samples || available % ch != 0)) return mp3sEncodeBadArgument;
    if (available > 0 && handle->flushed) return mp3sEncodeAfterFlush;

    // LAME holds back some input, and the flush brings out the rest. Later empty calls skip this
    // and only drain the queue.
    if (available == 0 && !handle->flushed) {
        uint8_t *dst = handle->reserveTail(kChunkOutBytes);
        int n = lame_encode_flush(handle->lame, dst, static_cast<int>(kChunkOutBytes));
        if (n < 0) return mp3sEncodeLibraryFailure;
        handle->qTail += static_cast<size_t>(n);
        // With capacity 1000 and 5000 bytes queued, no samples are taken and the call only hands
        // out 1000. This keeps the queue from growing while the caller is behind.
        handle->flushed = true;
    } else if (available > 0 && handle->queued() < static_cast<size_t>(outCapacity)) {
        const int16_t *src = samples;
        // 32768 stereo samples are 16384 frames, which makes four chunks.
        int frames = available / ch;
        while (frames > 0) {
            int n = std::min(frames, kChunkFrames);
            // LAME only reads the samples; its interleaved entry merely lacks the const.
            short *pcm = const_cast<short *>(reinterpret_cast<const short *>(src));
            // Room is reserved again for each chunk, 12320 bytes every time, because LAME must be
            // offered its worst case even if it stores far less.
            uint8_t *dst = handle->reserveTail(kChunkOutBytes);
            int r = ch == 2 ? lame_encode_buffer_interleaved(handle->lame, pcm, n, dst, static_cast<int>(kChunkOutBytes))
                            : lame_encode_buffer(handle->lame, pcm, nullptr, n, dst, static_cast<int>(kChunkOutBytes));
            if (r < 0) return mp3sEncodeLibraryFailure;
            handle->qTail += static_cast<size_t>(r);
            src += n * ch;
            frames -= n;
        }
        *samplesAvailable = 0;
    }

    size_t give = std::min(handle->queued(), static_cast<size_t>(outCapacity));
    if (give) {
        std::memcpy(out, handle->queue.data() + handle->qHead, give);
        handle->qHead += give;
        // Resetting both ends of an empty queue spares the next reserveTail a move.
        if (handle->qHead == handle->qTail) handle->qHead = handle->qTail = 0;
    }
    *bytesWritten = static_cast<int>(give);
    if (srfnf) *srfnf = lame_get_frameNum(handle->lame);
    return mp3sEncodeOk;
}

void mp3sEncClose(mp3sEncHandle handle) {
    // Deleting null does nothing. The caller's copy of the handle is invalid afterwards, which is
    // why mp3enc clears its own.
    delete handle;
}

void mp3sEncSetFailEncodeForTesting(bool fail) {
    gFailEncode.store(fail);
}
