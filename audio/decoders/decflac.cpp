/*
 * Decodes a FLAC file on a thread of its own and passes the PCM to the caller through a slot that
 * holds one block. openFile starts the thread and waits until the metadata is complete; from then
 * on the write callback fills the slot and diskDecode empties it, each waiting for the other. An
 * error or done flag ends the waits on either side, and each wait times out regularly to look at
 * the global stop flag. openFile must come before diskDecode, and live sources are refused.
 */
#include "audio/decoders/decflac.h"

#include <FLAC/stream_decoder.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "foundation/logger.h"
#include "foundation/utilities.h"
#include "foundation/threading.h"
#include "metadata/vorbis_comments.h"

namespace {
// How often a blocked side looks at the global stop flag.
constexpr int kStopCheckMs = 50;
// Used when STREAMINFO leaves the maximum block size at 0; it is the largest value that 16-bit
// field can hold.
constexpr uint32_t kDefaultMaxBlock = 65535;

bool usableChannels(unsigned c) { return c == 1 || c == 2; }
bool usableRate(unsigned r) { return r >= 8000 && r <= 96000; }
} // namespace

// The decoding thread and what it shares with the caller. m_pcmLock guards the slot, m_infoLock
// the stream values and tags, m_errorLock the error text. No method takes one of them while
// holding another, and new code has to keep to that or the two threads can block each other.
class decflac::impl : public Tthread<vthread_stub> {
public:
    impl() {
        m_flac = FLAC__stream_decoder_new();
        if (!m_flac) throw std::runtime_error("Error creating FLAC decoder");
        // By default libFLAC reports only STREAMINFO; this adds the comment and picture blocks
        // that the tags come from.
        if (!FLAC__stream_decoder_set_metadata_respond_all(m_flac)) {
            // A constructor that throws gets no destructor call, so the decoder is deleted by
            // hand.
            FLAC__stream_decoder_delete(m_flac);
            throw std::runtime_error("Error calling FLAC__stream_deocder_set_netadata_respond_all()");
        }
    }

    ~impl() override {
        // Must come before join: the thread may be waiting in writeCallback for a slot that nobody
        // will empty, and m_done makes it abort.
        setDone();
        join();
        // Read after join, when the thread can no longer change it. Once libFLAC has taken the
        // FILE, closing it here as well would close it twice.
        if (m_flacInitialised)
            FLAC__stream_decoder_finish(m_flac); // closes the FILE
        else if (m_file)
            std::fclose(m_file);
        m_file = nullptr;
        FLAC__stream_decoder_delete(m_flac);
    }

    int run() override {
        // m_done starts out true and openFile clears it just before the start. If it is set again
        // by now, the decoder is already being torn down and libFLAC is not touched.
        if (m_done || m_error) {
            setDone();
            return 0;
        }
        try {
            FLAC__StreamDecoderInitStatus st =
                FLAC__stream_decoder_init_FILE(m_flac, m_file, &writeThunk, &metadataThunk, &errorThunk, this);
            if (st != FLAC__STREAM_DECODER_INIT_STATUS_OK)
                throw std::runtime_error(FLAC__StreamDecoderInitStatusString[st]);
            m_flacInitialised = true;
            // Runs through the whole file in this one call, with the callbacks on this thread. An
            // abort from writeCallback also makes it fail; the state text thrown then is kept only
            // if no earlier error was recorded.
            if (!FLAC__stream_decoder_process_until_end_of_stream(m_flac))
                throw std::runtime_error(FLAC__StreamDecoderStateString[FLAC__stream_decoder_get_state(m_flac)]);
        } catch (const std::exception &e) {
            setError(e.what());
        } catch (...) {
            setError("Unknown exception");
        }
        setDone();
        return 0;
    }

    // The first error is the one reported: libFLAC goes on after an error callback, and
    // what follows (another error, the aborted or ended state) would hide the cause, and
    // which text a waiting caller saw would depend on when it looked.
    void setError(const std::string &text) {
        {
            stackLock l(m_errorLock);
            if (!m_error) m_errorText = text;
            // Set after the text and under the same lock, so whoever sees the flag and then calls
            // errorText gets the text that belongs to it.
            m_error = true;
        }
        wakeAll();
    }

    std::string errorText() {
        stackLock l(m_errorLock);
        return m_errorText;
    }

    void setDone() {
        m_done = true;
        wakeAll();
    }

    // Wakes every waiter; each takes one lock at a time.
    void wakeAll() {
        {
            // The flag was set before this lock is taken. A waiter tests the flags under the lock,
            // so it either sees the change or is already waiting and gets the broadcast; without
            // the lock the wake could fall between its test and its wait.
            stackLock l(m_pcmLock);
            m_pcmCond.broadcast();
        }
        {
            stackLock l(m_infoLock);
            m_infoCond.broadcast();
        }
    }

    // ---- libFLAC's callbacks, on the decoding thread.

    static FLAC__StreamDecoderWriteStatus writeThunk(const FLAC__StreamDecoder *, const FLAC__Frame *frame,
                                                     const FLAC__int32 *const buffer[], void *self) {
        return static_cast<impl *>(self)->writeCallback(frame, buffer);
    }
    static void metadataThunk(const FLAC__StreamDecoder *, const FLAC__StreamMetadata *block, void *self) {
        static_cast<impl *>(self)->metadataCallback(block);
    }
    static void errorThunk(const FLAC__StreamDecoder *, FLAC__StreamDecoderErrorStatus status, void *self) {
        // libFLAC itself would go on, but m_error makes the next writeCallback abort, so a damaged
        // frame ends the file.
        static_cast<impl *>(self)->setError(FLAC__StreamDecoderErrorStatusString[status]);
    }

    // Collects stream values and tags block by block under m_infoLock. A failure is only noted
    // inside the lock, and no exception may pass out into libFLAC's C code.
    void metadataCallback(const FLAC__StreamMetadata *block) {
        if (!block) return;
        std::string failure;
        bool failed = false;
        {
            stackLock l(m_infoLock);
            try {
                if (block->type == FLAC__METADATA_TYPE_STREAMINFO) {
                    const FLAC__StreamMetadata_StreamInfo &si = block->data.stream_info;
                    if (!usableChannels(si.channels))
                        throw std::runtime_error("Bad FLAC channel count (" + std::to_string(si.channels) + ")");
                    if (!usableRate(si.sample_rate))
                        throw std::runtime_error("Bad FLAC sample rate (" + std::to_string(si.sample_rate) + ")");
                    // writeCallback stores samples as int16_t without scaling, so other depths are
                    // turned away here.
                    if (si.bits_per_sample != 16)
                        throw std::runtime_error("Bad FLAC bits per sample (" + std::to_string(si.bits_per_sample) +
                                                 ")");
                    m_channels = si.channels;
                    m_sampleRate = si.sample_rate;
                    m_bitsPerSample = si.bits_per_sample;
                    m_totalSamples = si.total_samples;
                    const uint32_t maxBlock = si.max_blocksize ? si.max_blocksize : kDefaultMaxBlock;
                    // Bytes for the largest block at two bytes per sample: 4096 samples in 2
                    // channels need 4096 * 2 * 2 = 16384.
                    const uint32_t capacity = maxBlock * m_channels * 2;
                    m_pcm.reset(new uint8_t[capacity]);
                    m_pcmCapacity = capacity;
                    // Metadata comes ahead of the first frame and diskDecode is called after
                    // openFile, so the slot is set up here without m_pcmLock.
                    m_pcmBytes = 0;
                    m_haveStreamInfo = true;
                } else if (block->type == FLAC__METADATA_TYPE_VORBIS_COMMENT) {
                    const FLAC__StreamMetadata_VorbisComment &vc = block->data.vorbis_comment;
                    for (FLAC__uint32 i = 0; vc.comments && i < vc.num_comments; ++i)
                        flacCommentToMetadata(m_commentState, vc.comments[i], m_tags);
                } else if (block->type == FLAC__METADATA_TYPE_PICTURE) {
                    flacPictureToMetadata(m_commentState, block->data.picture, m_tags);
                }
                // STREAMINFO alone does not release openFile, because comments and pictures follow
                // it. The tags are completed before the flag is set, so the caller copies a
                // finished set.
                if (block->is_last) {
                    finishVorbisComments(m_commentState, m_tags);
                    m_haveAllMetadata = true;
                    m_infoCond.broadcast();
                }
            } catch (const std::exception &e) {
                failure = e.what();
                failed = true;
            } catch (...) {
                failure = std::string("metadataCallback") + " Unknown exception";
                failed = true;
            }
        }
        // Called after m_infoLock is released, since wakeAll, reached through setError, takes that
        // lock itself.
        if (failed) setError(failure);
    }

    // Waits for an empty slot, checks the frame against the stream values, then copies it in as
    // interleaved 16-bit samples. The wait keeps decoding at most one block ahead of the slot, so
    // a long file is never held in memory whole.
    FLAC__StreamDecoderWriteStatus writeCallback(const FLAC__Frame *frame, const FLAC__int32 *const buffer[]) {
        try {
            if (!frame) throw std::runtime_error(std::string("writeCallback") + " null frame pointer");
            if (!buffer) throw std::runtime_error(std::string("writeCallback") + " null buffer pointer");
            {
                stackLock l(m_pcmLock);
                while (true) {
                    // Tested before the slot, so a decoder that is ending does not store one more
                    // block.
                    if (getStopFlag() || m_done || m_error) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
                    if (m_pcmBytes == 0) break;
                    // Setting the global stop flag does not signal this condition, so the wait has
                    // to time out to notice it.
                    m_pcmCond.timedWait(m_pcmLock, kStopCheckMs);
                }
            }
            uint32_t channels, rate, bits, capacity;
            {
                stackLock l(m_infoLock);
                if (!m_haveStreamInfo || !m_haveAllMetadata)
                    throw std::runtime_error(std::string("writeCallback") + " stream info not set. Internal error.");
                channels = m_channels;
                rate = m_sampleRate;
                bits = m_bitsPerSample;
                capacity = m_pcmCapacity;
            }
            const FLAC__FrameHeader &h = frame->header;
            // diskDecode gives the sink the values from STREAMINFO, so a frame with others would
            // be played at the wrong speed or with its channels mixed up.
            if (h.sample_rate != rate) throw std::runtime_error("FLAC mid stream sample rate changes not allowed.");
            if (h.channels != channels) throw std::runtime_error("FLAC mid stream channel changes not allowed.");
            if (h.bits_per_sample != bits) throw std::runtime_error("FLAC mid stream bps changes not allowed.");
            // Keeps the copy inside the slot: 16384 bytes for 2 channels hold 16384 / 2 / 2 = 4096
            // samples, so a block of 4097 is refused.
            if (h.blocksize > capacity / 2 / channels)
                throw std::runtime_error(std::string("writeCallback") +
                                         " samples in flac block exceed max specified in streaminfo metadata");
            if (!buffer[0]) throw std::runtime_error("FLAC error. No left channel ptr");
            if (channels == 2 && !buffer[1]) throw std::runtime_error("FLAC error. No right channel ptr");

            // The slot is still empty although the lock was released in between, because this
            // thread alone fills it.
            stackLock l(m_pcmLock);
            int16_t *out = reinterpret_cast<int16_t *>(m_pcm.get());
            const uint32_t n = h.blocksize;
            if (channels == 2) {
                for (uint32_t i = 0; i < n; ++i) {
                    out[2 * i] = static_cast<int16_t>(buffer[0][i]);
                    out[2 * i + 1] = static_cast<int16_t>(buffer[1][i]);
                }
            } else {
                for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<int16_t>(buffer[0][i]);
            }
            // A value other than 0 is what marks the slot as full, so it is set after the samples
            // are in place.
            m_pcmBytes = n * channels * 2;
            m_pcmCond.broadcast();
            return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
        } catch (const std::exception &e) {
            setError(e.what());
        } catch (...) {
            setError(std::string("writeCallback") + " Unknown exception");
        }
        // Makes libFLAC stop, which ends run and sets m_done.
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }

    FLAC__StreamDecoder *m_flac = nullptr;
    // True once libFLAC has the FILE and will close it.
    bool m_flacInitialised = false;
    std::string m_path;
    FILE *m_file = nullptr;

    // Atomic because the waits read it without m_errorLock.
    std::atomic<bool> m_error{false};
    std::string m_errorText;
    Vantor_namespace::mutex m_errorLock;

    std::unique_ptr<uint8_t[]> m_pcm;
    uint32_t m_pcmCapacity = 0;
    // Bytes waiting in the slot; 0 means empty.
    uint32_t m_pcmBytes = 0;
    Vantor_namespace::mutex m_pcmLock;
    conditionVariable m_pcmCond; // the slot was filled or emptied, or a flag changed

    // True whenever no decoding is under way, so also before openFile.
    std::atomic<bool> m_done{true};

    bool m_haveStreamInfo = false;
    bool m_haveAllMetadata = false;
    Vantor_namespace::mutex m_infoLock;
    conditionVariable m_infoCond; // the stream values are complete, or a flag changed
    uint32_t m_channels = 0;
    uint32_t m_sampleRate = 0;
    uint32_t m_bitsPerSample = 0;
    uint64_t m_totalSamples = 0;
    metadata m_tags;
    vorbisCommentState m_commentState;

    pcmSinkFunction m_sink = nullptr;
};

decflac::decflac() : m_impl(new impl) {}

decflac::~decflac() { delete m_impl; }

uint32_t decflac::slotCapacity() const {
    // The capacity is written under this lock; it is 0 until STREAMINFO has been read.
    stackLock l(m_impl->m_infoLock);
    return m_impl->m_pcmCapacity;
}

audioLength decflac::getFileInfo(FILE *file, const std::string &path, metadata &tags, pcmSinkFunction sink) {
    m_impl->m_sink = sink;
    uint64_t bytes = 0;
    double seconds = 0.0;
    openFile(path, file, tags, bytes, seconds);
    return audioLength(bytes, seconds);
}

void decflac::openFile(const std::string &path, FILE *file, metadata &tags, uint64_t &bytes, double &seconds) {
    m_path = path;
    m_impl->m_path = path;
    // From here on the decoder closes the FILE, also when this method throws.
    m_impl->m_file = file;
    // Has to come before start, or run would return at once without decoding.
    m_impl->m_done = false;
    m_threadStarted = true;
    m_impl->start();

    bool complete = false;
    uint32_t rate = 0;
    uint64_t total = 0;
    {
        stackLock l(m_impl->m_infoLock);
        while (true) {
            complete = m_impl->m_haveStreamInfo && m_impl->m_haveAllMetadata;
            // An error or the thread's end also stops the wait, since a file that is not FLAC
            // never completes its metadata.
            if (getStopFlag() || m_impl->m_error || complete || m_impl->m_done) break;
            m_impl->m_infoCond.timedWait(m_impl->m_infoLock, kStopCheckMs);
        }
        tags = m_impl->m_tags;
        rate = m_impl->m_sampleRate;
        total = m_impl->m_totalSamples;
    }
    if (getStopFlag()) {
        // A stop is no error: the tags may be half filled and are dropped, and bytes and seconds
        // stay as the caller set them.
        tags.clear();
        return;
    }
    if (m_impl->m_error) throw std::runtime_error(m_impl->errorText());
    // The thread ended without an error and without the stream values: nothing in the
    // file was FLAC.
    if (!complete) throw std::runtime_error("Bad FLAC file. No stream information");

    // Both values are needed: 13,230,000 samples at 44,100 per second give 300 seconds. Otherwise
    // seconds is left alone and the file can still be played.
    if (total == 0 || rate == 0)
        WLOG("[flac decode] Could not calculate file length" + namingFile("", path));
    else
        seconds = static_cast<double>(total) / static_cast<double>(rate);
    bytes = total;
}

// Delivers one block, or waits for one. Returns false when the thread has ended and the slot is
// empty, and throws if an error ended it.
bool decflac::diskDecode() {
    impl &d = *m_impl;
    bool deliver = false;
    {
        stackLock l(d.m_pcmLock);
        while (true) {
            // Looked at before the flags, so the last block still goes out after the thread has
            // finished or failed.
            if (d.m_pcmBytes) {
                deliver = true;
                break;
            }
            if (getStopFlag()) {
                // setDone cannot be used here, because its wakeAll takes m_pcmLock, which this
                // method already holds.
                d.m_done = true;
                d.m_pcmCond.broadcast();
                return false;
            }
            if (d.m_done) break;
            d.m_pcmCond.timedWait(d.m_pcmLock, kStopCheckMs);
        }
    }
    if (!deliver) {
        if (d.m_error) throw std::runtime_error(d.errorText());
        return false;
    }

    uint32_t channels, rate;
    {
        stackLock l(d.m_infoLock);
        channels = d.m_channels;
        rate = d.m_sampleRate;
    }
    // The block is still there, since the writer waits while the slot is full. The lock stays held
    // during the sink call, so the samples cannot change under it.
    stackLock l(d.m_pcmLock);
    if (d.m_sink)
        d.m_sink(static_cast<int>(rate), static_cast<int>(channels), reinterpret_cast<const int16_t *>(d.m_pcm.get()),
                 d.m_pcmBytes);
    // Frees the slot; the broadcast then lets a waiting writeCallback store the next block at once
    // instead of after its timeout.
    d.m_pcmBytes = 0;
    d.m_pcmCond.broadcast();
    return true;
}

void decflac::djDecode() { throw std::runtime_error("FLAC decoder cannot be used for a DJ source"); }
bool decflac::djFinalize() { throw std::runtime_error("FLAC decoder cannot be used for a DJ source"); }
void decflac::relayDecode() { throw std::runtime_error("FLAC decoder cannot be used for a Beacon source"); }
bool decflac::relayFinalize() { throw std::runtime_error("FLAC decoder cannot be used for a Beacon source"); }
bool decflac::captureDecode() { throw std::runtime_error("FLAC decoder cannot be used for a capture source"); }
bool decflac::captureFinalize() { throw std::runtime_error("FLAC decoder cannot be used for a capture source"); }
