// The replay-gain calculator: a thread that works ahead of play through the playlist
// manager's replay-gain work list, measures the loudness of every file that has no
// track gain yet and writes the gain into its tags, and gives the decode thread and
// the broadcasters their head start when it has nothing (more) to do.
//
// A song is never written in place and never removed before its replacement is
// complete: the calculator copies it into a mkstemp file "wvh-XXXXXX" in option
// replaygaintmpdir (fsynced), measures and tags the copy, gives it the song's mode,
// owner and group, and renames it over the song (resolved through symbolic links, so a
// link stays a link). When the temporary directory is on another file system the copy
// goes into a mkstemp file ".wvh-XXXXXX" beside the song first. The song is replaced
// only while its device, inode, size and modification time are those seen at the copy;
// then the directory is fsynced. Where nothing is written (replaygaindontwrite, WAV, an
// extension without a tag writer) the song stays as it is. No "wvh-" file is left
// behind, failures included.
//
// The thread is Tthread<replayGainCalculator>; its module state (the analysis of the
// file being measured, its rate, the float buffer) is used by that thread only.
#pragma once

#include <cstdint>
#include <string>

// The bound of one file's measurement, besides the progress rule of the decoders
// (audio/decoders/decode_progress.h); tests shorten it.
struct replayGainLimits {
    // An hour: many times what the longest mix takes at the calculator's pace (1 ms a
    // block), so that only a decoder that never ends reaches it.
    int64_t maxMeasurementMs = 3600000;
};
extern replayGainLimits gReplayGainLimits;

class replayGainCalculator {
public:
    virtual ~replayGainCalculator() {}

    // The thread body: steps while calculatereplaygain is on (a second apart), else
    // keeps giving the head start; gives it once more when it ends.
    int run();
    // One file of the work list. Its failures pass out as std::runtime_error naming the
    // file; the next step takes the next file.
    void step();
    // The file's tags hold a track gain. With rethrow false every failure answers false.
    bool hasGain(const std::string &path, bool rethrow);
    // Measures and tags one file through a temporary copy (see above).
    void calcFileGain(const std::string &path);
    // Copies source into the open descriptor, fsyncs and closes it; descriptor is -1
    // afterwards, also after a failure.
    void copyFile(const std::string &source, const std::string &destination, int &descriptor);
    // Copies source into a new or truncated destination, flushed and fsynced.
    void copyFile(const std::string &source, const std::string &destination);
    // Decodes the file into the analysis and writes the gain with the extension's tag
    // writer. True when a tag was written. A decoder that breaks the progress rule or a
    // measurement longer than gReplayGainLimits ends it with std::runtime_error.
    bool analyzeFile(const std::string &path, const std::string &extension);
};

// The PCM sink of a measurement: converts the block to floats and analyses it.
void replayGainPcmSink(int sampleRate, int channels, const int16_t *samples, uint32_t bytes);
