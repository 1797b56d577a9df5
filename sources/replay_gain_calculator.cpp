// The replay-gain calculator thread, its file operations and its PCM sink.
#include "sources/replay_gain_calculator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "audio/decoders/abstract_decoder.h"
#include "audio/decoders/decode_progress.h"
#include "config/config.h"
#include "foundation/logger.h"
#include "foundation/threading.h"
#include "foundation/utilities.h"
#include "metadata/id3_gain_writer.h"
#include "metadata/metadata_xml.h"
#include "metadata/replaygain_writers.h"
#include "sources/gain_analysis.h"
#include "sources/playlist/playlist_manager.h"
#include "sources/song_entry.h"

replayGainLimits gReplayGainLimits;

namespace {

const std::string kTag = "[RGCALC] ";
constexpr size_t kCopyBlock = 4096;

// The measurement of the file being analysed; used by the calculator's thread only.
gainAnalysis *gAnalysis = nullptr;
uint32_t gAnalysisRate = 0;
std::vector<float> gSamples;
// The rate of the first block (also when no analysis could be made for it), and
// whether a later block came at another rate.
uint32_t gSeenRate = 0;
bool gRateChanged = false;
// Every PCM byte the sink was given, for the progress rule.
uint64_t gPcmBytes = 0;
// The file the lines of a measurement name: the song whose copy is measured (set by
// calcFileGain around analyzeFile), else the file analyzeFile was given.
std::string gSongOfCopy;
std::string gMeasuredName;

struct songOfCopy {
    explicit songOfCopy(const std::string &song) { gSongOfCopy = song; }
    ~songOfCopy() { gSongOfCopy.clear(); }
};

void dropAnalysis() {
    if (gAnalysis) finishGainAnalysis(gAnalysis);
    gAnalysis = nullptr;
    gAnalysisRate = 0;
}

void startMeasurement(const std::string &path) {
    gMeasuredName = gSongOfCopy.empty() ? path : gSongOfCopy;
    dropAnalysis();
    gSeenRate = 0;
    gRateChanged = false;
}

bool debug() { return gConfig.rgcalcdebug(); }

std::string errnoText() { return std::strerror(errno); }

void setHeadStart() {
    if (gPlaylistManager) gPlaylistManager->setHeadStart();
}

// Content identity of a song: a replacement or a rewrite in between changes one of these.
bool sameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// True while the song is still the file seen at the copy; otherwise warns.
bool unchangedSince(const std::string &path, const struct stat &seen) {
    struct stat now;
    if (stat(path.c_str(), &now) == 0 && sameFile(now, seen)) return true;
    WLOG(kTag + path + " changed while its replay gain was calculated. Not updated");
    return false;
}

// Removes a temporary file when it goes out of scope, unless it was renamed.
class temporaryFile {
public:
    temporaryFile() = default;
    ~temporaryFile() {
        if (!m_path.empty()) ::unlink(m_path.c_str());
    }
    temporaryFile(const temporaryFile &) = delete;
    temporaryFile &operator=(const temporaryFile &) = delete;

    // mkstemp of the template; the open descriptor, -1 on failure.
    int make(const std::string &tmpl) {
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        const int fd = mkstemp(name.data());
        if (fd >= 0) m_path = name.data();
        return fd;
    }
    const std::string &path() const { return m_path; }
    void release() { m_path.clear(); }

private:
    std::string m_path;
};

// Gives the open file the song's owner, group and mode (owner first: a chown may clear
// the set-id bits).
void keepOwnership(int fd, const std::string &tmp, const std::string &song, const struct stat &seen) {
    struct stat own;
    if (fstat(fd, &own) != 0 ||
        ((own.st_uid != seen.st_uid || own.st_gid != seen.st_gid) && fchown(fd, seen.st_uid, seen.st_gid) != 0) ||
        fchmod(fd, seen.st_mode & 07777) != 0)
        throw std::runtime_error("calcFileGain could not give " + tmp + " the owner and mode of " + song + ": " +
                                 errnoText());
}

void fsyncDirectory(const std::string &dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Copies the source stream into the destination stream until the end of the source;
// flushes and fsyncs the destination. Closes neither.
void copyStream(FILE *in, FILE *out, const std::string &source, const std::string &destination) {
    char buf[kCopyBlock];
    for (;;) {
        const size_t n = fread(buf, 1, sizeof buf, in);
        if (n > 0 && fwrite(buf, 1, n, out) != n)
            throw std::runtime_error("copyFile I/O error writing file " + destination);
        if (n < sizeof buf) {
            if (ferror(in)) throw std::runtime_error("copyFile I/O error reading file " + source);
            if (feof(in)) break;
        }
    }
    if (fflush(out) != 0 || ::fsync(fileno(out)) != 0)
        throw std::runtime_error("copyFile I/O error writing file " + destination);
}

void copyAndClose(FILE *in, FILE *out, const std::string &source, const std::string &destination) {
    try {
        copyStream(in, out, source, destination);
    } catch (...) {
        fclose(in);
        fclose(out);
        throw;
    }
    fclose(in);
    if (fclose(out) != 0) throw std::runtime_error("copyFile I/O error writing file " + destination);
}

} // namespace

void replayGainPcmSink(int sampleRate, int channels, const int16_t *samples, uint32_t bytes) {
    if (sampleRate <= 0 || channels <= 0 || !samples) return;
    gPcmBytes += bytes;
    const uint32_t rate = static_cast<uint32_t>(sampleRate);
    if (gSeenRate == 0) {
        gSeenRate = rate;
        gAnalysis = createGainAnalysis(rate);
        gAnalysisRate = rate;
    } else if (rate != gSeenRate) {
        // A gain measured over two rates would be wrong: the file gets none.
        if (!gRateChanged) ELOG(kTag + namingFile("RG analysis frequence change", gMeasuredName));
        gRateChanged = true;
        dropAnalysis();
    }
    if (!gAnalysis || gRateChanged) return;
    const uint32_t count = bytes / 2;
    if (gSamples.size() < count) gSamples.resize(count);
    for (uint32_t i = 0; i < count; ++i) gSamples[i] = samples[i];
    analyzeSamples(gAnalysis, gSamples.data(), static_cast<uint32_t>(channels),
                   count / static_cast<uint32_t>(channels));
}

void replayGainCalculator::copyFile(const std::string &source, const std::string &destination, int &descriptor) {
    FILE *in = openRegularFile(source);
    if (!in) {
        ::close(descriptor);
        descriptor = -1;
        throw std::runtime_error("copyFile could not open file " + source);
    }
    FILE *out = fdopen(descriptor, "w");
    if (!out) {
        fclose(in);
        ::close(descriptor);
        descriptor = -1;
        throw std::runtime_error("copyFile could not open output file " + destination);
    }
    descriptor = -1; // the stream owns it from here
    copyAndClose(in, out, source, destination);
}

void replayGainCalculator::copyFile(const std::string &source, const std::string &destination) {
    FILE *in = openRegularFile(source);
    if (!in) throw std::runtime_error("copyFile could not open file " + source);
    FILE *out = fopen(destination.c_str(), "wb");
    if (!out) {
        fclose(in);
        throw std::runtime_error("copyFile could not open file " + destination);
    }
    copyAndClose(in, out, source, destination);
}

bool replayGainCalculator::hasGain(const std::string &path, bool rethrow) {
    abstractDecoder *d = nullptr;
    FILE *f = nullptr;
    bool handedOver = false;
    try {
        d = make(fileExtension(uniString::utf8(path)).hideAsString());
        if (!d) throw std::runtime_error("No decoder found for " + path);
        f = openRegularFile(path);
        if (!f) throw std::runtime_error("Error opening " + path + " skipped");
        metadata tags;
        uint64_t bytes = 0;
        double seconds = 0.0;
        handedOver = true;
        d->openFile(path, f, tags, bytes, seconds);
        const bool r = hasReplayGain(tags);
        const bool owned = d->ownsFile();
        delete d;
        if (!owned) fclose(f);
        return r;
    } catch (...) {
        const bool owned = d && handedOver && d->ownsFile();
        delete d;
        if (f && !owned) fclose(f);
        if (rethrow) throw;
        return false;
    }
}

bool replayGainCalculator::analyzeFile(const std::string &path, const std::string &extension) {
    if (debug()) DLOG(kTag + "Analyzing " + path);
    FILE *f = fopen(path.c_str(), "r+b");
    if (!f) throw std::runtime_error("analyzeFile Could not open file " + path);
    abstractDecoder *d = nullptr;
    bool handedOver = false;
    startMeasurement(path);
    try {
        if (getStopFlag()) throw std::runtime_error("analyzeFile killed");
        d = make(extension);
        if (!d) throw std::runtime_error("analyzeFile Could not create decoder for file " + path);
        metadata tags;
        handedOver = true;
        d->getFileInfo(f, path, tags, replayGainPcmSink);
        if (getStopFlag()) throw std::runtime_error("analyzeFile killed");
        // The path is the temporary copy's; the step names the song.
        fileDecodeProgress progress(std::string(), gPcmBytes);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(gReplayGainLimits.maxMeasurementMs);
        while (progress.judge(d->diskDecode())) {
            // Keeps the measurement in the background beside the real-time decode thread.
            selectSleep(0, 1000);
            if (getStopFlag()) throw std::runtime_error("analyzeFile killed");
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("analyzeFile measurement given up after " +
                                         tos(gReplayGainLimits.maxMeasurementMs) + " ms");
        }
        // A decoder also ends early when the stop flag is set: that is no end of the file,
        // and a gain measured over part of the song must not be written.
        if (getStopFlag()) throw std::runtime_error("analyzeFile killed");
        const bool owned = d->ownsFile();
        delete d;
        d = nullptr;
        if (!owned) fclose(f);
        f = nullptr;

        if (gRateChanged)
            throw std::runtime_error("analyzeFile no replay gain analysis for " + path + " (its sample rate changed)");
        if (!gAnalysis)
            throw std::runtime_error("analyzeFile no replay gain analysis for " + path +
                                     (gSeenRate ? " at " + tos(gSeenRate) + " Hz" : std::string()));
        const float gain = finishGainAnalysis(gAnalysis);
        gAnalysis = nullptr;
        const std::string gainText = tos<float>(gain) + " db";
        if (debug()) DLOG(kTag + "Result is " + gainText + " updating metadata");

        bool written = false;
        if (gConfig.replaygaindontwrite()) {
            ILOG(kTag + "DO NOT WRITE set. File not updated");
        } else {
            const std::string ext = toLower(extension);
            if (ext == "flac") {
                FLAC_addReplayGain(path, gainText);
                written = true;
            } else if (ext == "ogg") {
                OGG_addReplayGain(path, gainText);
                written = true;
            } else if (ext == "mp3" || ext == "aac" || ext == "aacp") {
                addReplayGain(path, gainText);
                written = true;
            }
        }
        if (debug()) DLOG(kTag + "Done");
        return written;
    } catch (...) {
        const bool owned = d && handedOver && d->ownsFile();
        delete d;
        if (f && !owned) fclose(f);
        dropAnalysis();
        throw;
    }
}

void replayGainCalculator::calcFileGain(const std::string &path) {
    const std::string extension = fileExtension(uniString::utf8(path)).hideAsString();
    // The link's target is replaced, so the link stays.
    char *resolved = realpath(path.c_str(), nullptr);
    if (!resolved) throw std::runtime_error("Error opening " + path + " skipped");
    const std::string song(resolved);
    std::free(resolved);
    struct stat seen;
    if (stat(song.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode))
        throw std::runtime_error("Error opening " + path + " skipped");

    const std::string tmpl = gConfig.replaygaintmpdir() + "wvh-XXXXXX";
    temporaryFile tmp;
    int fd = tmp.make(tmpl);
    if (fd < 0) throw std::runtime_error("calcFileGain could not make tmp name from template " + tmpl);
    if (debug()) DLOG(kTag + "Temp file is " + tmp.path());
    copyFile(song, tmp.path(), fd);
    if (!unchangedSince(song, seen)) return;

    {
        const songOfCopy naming(path);
        if (!analyzeFile(tmp.path(), extension)) return; // nothing written: the song stays
    }

    // The tag writers may have replaced the copy's inode: open it by name again.
    fd = ::open(tmp.path().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("calcFileGain could not open " + tmp.path() + ": " + errnoText());
    try {
        keepOwnership(fd, tmp.path(), song, seen);
        if (::fsync(fd) != 0) throw std::runtime_error("calcFileGain I/O error writing file " + tmp.path());
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);

    const std::string dir = prefixThroughLast(uniString::utf8(song), "/").hideAsString();
    if (!unchangedSince(song, seen)) return;
    if (::rename(tmp.path().c_str(), song.c_str()) == 0) {
        tmp.release();
        fsyncDirectory(dir);
        return;
    }
    if (errno != EXDEV)
        throw std::runtime_error("calcFileGain could not rename " + tmp.path() + " to " + song + ": " + errnoText());

    // Another file system: a complete copy beside the song first, then the rename.
    WLOG(kTag + "Rename() of " + tmp.path() + " to " + path + " failed. Copying it beside the file first");
    const std::string besideTmpl = dir + ".wvh-XXXXXX";
    temporaryFile beside;
    int bfd = beside.make(besideTmpl);
    if (bfd < 0) throw std::runtime_error("calcFileGain could not make tmp name from template " + besideTmpl);
    try {
        keepOwnership(bfd, beside.path(), song, seen);
    } catch (...) {
        ::close(bfd);
        throw;
    }
    copyFile(tmp.path(), beside.path(), bfd);
    if (!unchangedSince(song, seen)) return;
    if (::rename(beside.path().c_str(), song.c_str()) != 0)
        throw std::runtime_error("calcFileGain could not rename " + beside.path() + " to " + song + ": " +
                                 errnoText());
    beside.release();
    fsyncDirectory(dir);
}

void replayGainCalculator::step() {
    if (!gPlaylistManager) return;
    const songEntry e = gPlaylistManager->getNextReplayGainFile();
    const std::string &path = e.m_path;
    if (path.empty()) {
        setHeadStart();
        if (debug()) DLOG(kTag + "No file");
        sleepSeconds(5);
        return;
    }
    if (isRemoteAppLine(path)) {
        // A command line, not a file: never opened.
        if (debug()) DLOG(kTag + "Skipping remote application " + path);
        return;
    }
    if (debug()) DLOG(kTag + "Looking at file " + path);
    try {
        if (hasGain(path, true)) return;
        ILOG(kTag + "Calculating replay gain for " + path);
        calcFileGain(path);
    } catch (const std::exception &e) {
        // The texts of the decoders and of the measurement of the copy do not name the song.
        throw std::runtime_error(namingFile(e.what(), path));
    }
}

int replayGainCalculator::run() {
    ILOG(kTag + "Thread running");
    while (!getStopFlag()) {
        if (gConfig.calculatereplaygain()) {
            bool failed = false;
            try {
                step();
            } catch (const std::exception &ex) {
                ELOG(kTag + ex.what());
                failed = true;
            } catch (...) {
                ELOG(kTag + "Unknown exception");
                failed = true;
            }
            if (!failed) selectSleep(1, 0);
        } else {
            setHeadStart();
            sleepSeconds(5);
        }
    }
    ILOG(kTag + "Thread exiting");
    setHeadStart();
    return 0;
}
