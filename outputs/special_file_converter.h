// The special-file converter: turns the operator's intro and backup files (options
// serverintrofile, serverbackupfile) into the exact format of every Vesper 2.1
// endpoint (its rate, channels, encoder and bit rate) and hands each result, as an
// open temporary file, to that endpoint's broadcaster for upload. An empty file name
// asks those broadcasters to clear the file on their servers instead.
//
// It works on its own thread, fed by a queue of jobs: the application service creates
// it at start-up with the endpoint list of that moment, posts a convert job per option
// that is set (and again when an option changes), and at shutdown posts the stop job
// and joins. Position i in the endpoint list is broadcaster i of the source-and-
// endpoint manager.
//
// A file is decoded once, block by block, through the special-file gain chain (under
// the DSP registry's lock); every block is converted and encoded for each output
// synchronously on this thread. Temporary files are made by mkstemp under the option
// replaygaintmpdir ("sfc-XXXXXX"); whatever is not handed over is closed and deleted
// when the job ends, however it ends.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <list>
#include <vector>

#include "config/endpoint_record.h"
#include "foundation/threading.h"
#include "foundation/unicode.h"

class encoderBase;
class resampler;

struct specialFileJob {
    int action = 0; // 0 stop, 1 convert
    uniString::utf8 file; // empty: clear
    int fileType = 0;     // 0 backup, 1 intro

    specialFileJob() = default;
    specialFileJob(int a, const uniString::utf8 &f, int t) : action(a), file(f), fileType(t) {}
    specialFileJob(const uniString::utf8 &f, int t) : action(1), file(f), fileType(t) {}
    static specialFileJob stop() { return specialFileJob(0, uniString::utf8(), 0); }
};

// "backup", "intro", "unknown".
const char *specialFileTypeName(int fileType);

class specialFileConverter {
public:
    explicit specialFileConverter(const std::list<endpointRecord> &endpoints);
    ~specialFileConverter();
    specialFileConverter(const specialFileConverter &) = delete;
    specialFileConverter &operator=(const specialFileConverter &) = delete;

    void post(const specialFileJob &job);
    specialFileJob waitAndPop();

    // The thread body: jobs until the stop job.
    int run();
    // False for the stop job. Every failure is logged and the next job goes on.
    bool handleMessage(const specialFileJob &job);
    void convertFile(const uniString::utf8 &file, int fileType);
    void clearFileType(int fileType);
    // One levelled block of the file (no samples and 0 bytes: the end), encoded for
    // every output.
    void diskFunc(int rate, int channels, const int16_t *samples, uint32_t bytes);

    static constexpr uint32_t kConversionScratchBytes = 352800;
    static constexpr uint32_t kEncodedScratchBytes = 176400;
    // Converted PCM encoded in one call: a codec never gives more bytes than the PCM it
    // takes (320 kbit/s from 32 kHz mono, the most, is 0.625 of it) plus the frames it
    // held back, so this much PCM always fits the encoded scratch.
    static constexpr uint32_t kPieceOutputBytes = kEncodedScratchBytes;

private:
    // Converts one piece of a block for output k, encodes it and writes it out.
    void encodePiece(size_t k, const int16_t *samples, uint32_t bytes);
    // Everything of the current file, done on every way out of a conversion.
    void cleanUp();
    // An open temporary file (mkstemp + fdopen), or null; name gets its path.
    static FILE *openTempFile(uniString::utf8 &name);

    FILE *m_inputFile = nullptr;
    uint32_t m_blockRate = 0;
    uint32_t m_blockChannels = 0;
    uint64_t m_bytesDecoded = 0;
    const std::list<endpointRecord> m_endpoints;
    std::vector<int> m_outputIndices;
    std::vector<resampler *> m_converters;
    std::vector<uint8_t> m_conversionScratch;
    std::vector<encoderBase *> m_encoders;
    std::vector<uint8_t> m_encodedScratch;
    std::vector<FILE *> m_tempFiles;
    std::vector<uniString::utf8> m_tempNames;

    std::deque<specialFileJob> m_jobs;
    Vantor_namespace::mutex m_jobLock;
    conditionVariable m_jobSignal;
};

using specialFileConverterThread = Tthread<specialFileConverter>;

// The converter whose file is being decoded (its sink reaches it through this), null
// between conversions.
extern specialFileConverter *gCurrentSpecialFileConverter;
// The application service's converter thread; null outside a run.
extern specialFileConverterThread *gSpecialFileConverterThread;

// The sink given to the decoder: the special-file chain into the current converter.
void specialFilePcmSink(int sampleRate, int channels, const int16_t *samples, uint32_t bytes);
