// The AAC encoder on demand: its bytes against ffmpeg's in every framing, the framings
// as ffprobe and faad see them, and its refusals.
#include <gtest/gtest.h>

#include <memory>

#include "audio/encoders/aacenc.h"
#include "audio/encoders/encoder_base.h"
#include "config/endpoint_record.h"
#include "encoder_test_support.h"
#include "foundation/net/log_capture.h"

using namespace encoderTest;

namespace {

// Encodes the same PCM through makeEncoder and through the ffmpeg command line, then compares the
// results byte by byte. The ADTS and LOAS references come from ffmpeg; the expected LATM and RAW
// streams are cut from those two by removing frame headers. Refusals are checked at two levels: as
// exceptions and log lines from setup(), and as return codes from the aacPlusEnc calls. Those
// calls depend on order: open, output format, encode, flush, and after a flush an encoder takes no
// more input. The last test calls demand_process by hand to reach its capacity limits and the PCM
// it holds between calls.
endpointRecord aacEndpoint(int rate, int channels, int bitrate, int format = 0) {
    endpointRecord ep;
    ep.m_encoder = "aacp";
    ep.m_samplerate = rate;
    ep.m_channels = channels;
    ep.m_bitrate = bitrate;
    ep.m_bitstreamformat = format;
    return ep;
}

// The muxer name is used twice, as file extension and to pick the ffmpeg options. The latm muxer
// writes LOAS frames, and -smc-interval 1 puts the stream configuration into each of them,
// matching the sendConfigDataInterval=1 that setup() logs. The record's bitstream format is not
// looked at here.
std::string ffmpegReference(const testSupport::TempDir &dir, const std::string &pcm, const endpointRecord &ep,
                            const std::string &muxer) {
    std::string out = dir / ("ref." + muxer);
    std::string cmd = "ffmpeg -v error -y -f s16le -ar " + std::to_string(ep.m_samplerate) + " -ac " +
                      std::to_string(ep.m_channels) + " -i " + pcm + " -c:a aac -b:a " + std::to_string(ep.m_bitrate) +
                      (muxer == "latm" ? " -f latm -smc-interval 1 " : " -f adts ") + out;
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed command is
    // recorded and the read goes on.
    EXPECT_EQ(sh(cmd), 0) << cmd;
    return testSupport::readFile(out);
}

// Chunks of up to 20,000 bytes never make more than 4,096 bytes of AAC, so every
// random capacity holds a call's output.
std::string encodeWith(const endpointRecord &ep, const std::string &pcm, unsigned seed, unsigned minCap = 4096,
                       unsigned maxCap = 176400) {
    // A new encoder for each call, because an encoder that has been flushed refuses further input.
    // As an example for the capacity, 20,000 bytes of mono at 8000 Hz are 10,000 samples, just
    // under ten AAC frames of 1,024; at 16000 bit/s a frame averages 256 bytes, so about 2,560
    // bytes in all.
    std::unique_ptr<encoderBase> enc(makeEncoder(ep));
    EXPECT_TRUE(enc);
    // EXPECT does not leave the function, so this keeps a null encoder from being used; the empty
    // result then fails the caller's comparison.
    if (!enc) return "";
    enc->setup();
    return feedAll(*enc, pcm, ep.m_channels, seed, 20000, minCap, maxCap);
}

// The frames of an ADTS or LOAS stream without their headers.
std::string stripHeaders(const std::string &s, bool adts) {
    std::string out;
    size_t pos = 0;
    // A whole header must remain before its length bits are read. The sizes are 7 bytes for ADTS
    // without a CRC and 3 for LOAS.
    while (pos + (adts ? 7 : 3) <= s.size()) {
        const auto *b = reinterpret_cast<const uint8_t *>(s.data() + pos);
        // Both lengths have 13 bits, but the ADTS one counts its own header and the LOAS one does
        // not, hence the + 3. ADTS bytes 3 to 5 of 0x80 0x2E 0x7F give 0 + 46 * 8 + 3 = 371. LOAS
        // bytes 1 and 2 of 0xE1 0x73 give 256 + 115 = 371, so 374 with the header.
        size_t len = adts ? ((b[3] & 3u) << 11 | b[4] << 3 | b[5] >> 5) : ((b[1] & 0x1Fu) << 8 | b[2]) + 3;
        size_t head = adts ? 7 : 3;
        // A length below the header size would wrap around in len - head, and a zero length would
        // keep the loop on the same spot for ever. The returned words match no real stream, so the
        // caller's comparison fails.
        if (len < head || pos + len > s.size()) return "bad frame length";
        out.append(s, pos + head, len - head);
        pos += len;
    }
    // One to six bytes left over in ADTS, or one or two in LOAS, mean the last frame did not end
    // the stream.
    return pos == s.size() ? out : "trailing bytes";
}

} // namespace

TEST(AacDemandProcess, BytesEqualFfmpegsInEveryFraming) {
    const endpointRecord cases[] = {aacEndpoint(44100, 2, 128000), aacEndpoint(22050, 1, 32000),
                                    aacEndpoint(48000, 2, 96000), aacEndpoint(8000, 1, 16000)};
    for (const auto &base : cases) {
        // The seed goes into the trace so that a failing split into chunks can be repeated. The
        // later framings use seed + 1 to seed + 3, so they are cut differently, which must not
        // change the bytes.
        unsigned seed = testSeed();
        SCOPED_TRACE(std::to_string(base.m_samplerate) + "/" + std::to_string(base.m_channels) + "/" +
                     std::to_string(base.m_bitrate) + " seed " + std::to_string(seed));
        testSupport::TempDir dir;
        const std::string pcmPath = makePcm(dir, base.m_samplerate, base.m_channels, 2.0);
        const std::string pcm = testSupport::readFile(pcmPath);
        const std::string adts = ffmpegReference(dir, pcmPath, base, "adts");
        const std::string loas = ffmpegReference(dir, pcmPath, base, "latm");
        // Keeps two empty streams from passing as equal. Even the lowest rate gives about 16000 *
        // 2 / 8 = 4,000 bytes here.
        ASSERT_GT(adts.size(), 1000u);

        endpointRecord ep = base;
        std::string ours = encodeWith(ep, pcm, seed);
        EXPECT_EQ(ours.size(), adts.size());
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both binary streams; the
        // size check before it gives the first hint.
        EXPECT_TRUE(ours == adts) << "ADTS differs from ffmpeg's";
        ep.m_bitstreamformat = 3;
        std::string oursLoas = encodeWith(ep, pcm, seed + 1);
        EXPECT_TRUE(oursLoas == loas) << "LOAS differs from ffmpeg's latm muxer";
        ep.m_bitstreamformat = 2;
        std::string latm = encodeWith(ep, pcm, seed + 2);
        // LATM is LOAS without its 3-byte sync and length headers.
        std::string expectLatm;
        // The length counts only what follows the 3 header bytes, so each step is 3 + len. The
        // casts matter where char is signed: a second length byte of 0x90 would otherwise become
        // negative and set all the higher bits.
        for (size_t pos = 0; pos + 3 <= loas.size();) {
            size_t len = ((static_cast<uint8_t>(loas[pos + 1]) & 0x1Fu) << 8) | static_cast<uint8_t>(loas[pos + 2]);
            expectLatm.append(loas, pos + 3, len);
            pos += 3 + len;
        }
        EXPECT_TRUE(latm == expectLatm) << "LATM is not LOAS minus its headers";
        ep.m_bitstreamformat = 4;
        std::string raw = encodeWith(ep, pcm, seed + 3);
        EXPECT_TRUE(raw == stripHeaders(adts, true)) << "RAW is not ADTS minus its headers";
    }
}

TEST(AacDemandProcess, TheToolsReadEveryFraming) {
    testSupport::TempDir dir;
    const endpointRecord base = aacEndpoint(44100, 2, 128000);
    const std::string pcmPath = makePcm(dir, 44100, 2, 2.0);
    const std::string pcm = testSupport::readFile(pcmPath);
    // PCM and seed are fixed, so the format number is the only difference between the streams.
    auto framing = [&](int format) {
        endpointRecord ep = base;
        ep.m_bitstreamformat = format;
        return encodeWith(ep, pcm, 7);
    };
    // The exit status is dropped on purpose of the checks below, which read the text instead;
    // stdout and stderr both land in out.txt, and each call overwrites it. The / binds tighter
    // than +, so the path is built before the command is joined.
    auto run = [&](const std::string &cmd) {
        sh(cmd + " > " + dir / "out.txt" + " 2>&1");
        return testSupport::readFile(dir / "out.txt");
    };
    const std::string adtsPath = dir / "ours.aac", loasPath = dir / "ours.loas", adifPath = dir / "ours.adif";
    testSupport::writeFile(adtsPath, framing(0));
    testSupport::writeFile(loasPath, framing(3));
    const std::string adif = framing(1);
    testSupport::writeFile(adifPath, adif);
    const std::string ref = dir / "ref.aac";
    testSupport::writeFile(ref, ffmpegReference(dir, pcmPath, base, "adts"));

    // With the wrappers off, ffprobe prints plain key=value lines, so the searches below can span
    // several lines and also require that they follow each other directly.
    const std::string show = "ffprobe -v error -count_frames -show_entries "
                             "stream=codec_name,profile,sample_rate,channels,nb_read_frames:format=format_name "
                             "-of default=noprint_wrappers=1 ";
    std::string adtsProbe = run(show + adtsPath);
    EXPECT_NE(adtsProbe.find("codec_name=aac\nprofile=LC\nsample_rate=44100\nchannels=2\n"), std::string::npos)
        << adtsProbe;
    EXPECT_NE(adtsProbe.find("format_name=aac"), std::string::npos) << adtsProbe;
    // The whole text is compared, which includes nb_read_frames, so one frame too many or too few
    // fails here although the searches above would pass.
    EXPECT_EQ(adtsProbe, run(show + ref)) << "frame count as ffmpeg's own";
    EXPECT_NE(run("faad -i " + adtsPath).find("ADTS"), std::string::npos);

    std::string loasProbe = run(show + loasPath);
    EXPECT_NE(loasProbe.find("codec_name=aac_latm\nprofile=LC\nsample_rate=44100\nchannels=2\n"), std::string::npos)
        << loasProbe;
    EXPECT_NE(loasProbe.find("format_name=loas"), std::string::npos) << loasProbe;

    ASSERT_GE(adif.size(), 4u);
    EXPECT_EQ(adif.substr(0, 4), "ADIF");
    std::string info = run("faad -i " + adifPath);
    EXPECT_NE(info.find("ADIF, "), std::string::npos) << info;
    EXPECT_NE(info.find(" 128 kbps, 44100 Hz"), std::string::npos) << info;
    // faad's -w writes the WAV to stdout, hence the redirection. These are ASSERTs because two
    // failed decodes could leave two empty files that compare equal.
    ASSERT_EQ(sh("faad -q -w " + adifPath + " > " + dir / "adif.wav"), 0);
    ASSERT_EQ(sh("faad -q -w " + adtsPath + " > " + dir / "adts.wav"), 0);
    const std::string adifWav = testSupport::readFile(dir / "adif.wav");
    // Two seconds of 16-bit stereo at 44100 Hz are 352,800 bytes; the bound leaves some room at
    // the ends of the stream.
    EXPECT_GT(adifWav.size(), 300000u);
    EXPECT_TRUE(adifWav == testSupport::readFile(dir / "adts.wav")) << "ADIF and ADTS decode alike";

    // Mono ADIF (a single channel element) decodes as its ADTS twin does.
    endpointRecord mono = aacEndpoint(22050, 1, 32000, 1);
    const std::string monoPcm = testSupport::readFile(makePcm(dir, 22050, 1, 1.0, "m.raw"));
    testSupport::writeFile(dir / "mono.adif", encodeWith(mono, monoPcm, 3));
    // Only the format changes between the twins. The different seeds do not matter, since the
    // split into chunks must not affect the output.
    mono.m_bitstreamformat = 0;
    testSupport::writeFile(dir / "mono.aac", encodeWith(mono, monoPcm, 4));
    info = run("faad -i " + dir / "mono.adif");
    EXPECT_NE(info.find("ADIF, "), std::string::npos) << info;
    EXPECT_NE(info.find(" 32 kbps, "), std::string::npos) << info;
    ASSERT_EQ(sh("faad -q -w " + dir / "mono.adif" + " > " + dir / "madif.wav"), 0);
    ASSERT_EQ(sh("faad -q -w " + dir / "mono.aac" + " > " + dir / "madts.wav"), 0);
    EXPECT_TRUE(testSupport::readFile(dir / "madif.wav") == testSupport::readFile(dir / "madts.wav"));
    // One second of 16-bit mono at 22050 Hz is 44,100 bytes, so this rules out that the comparison
    // above matched two empty files.
    EXPECT_GT(testSupport::readFile(dir / "madif.wav").size(), 40000u);
}

TEST(AacSetup, RecordsTextsAndRefusals) {
    {
        logCapture log;
        std::unique_ptr<encoderBase> enc(makeEncoder(aacEndpoint(44100, 2, 128000)));
        enc->setup();
        // Destroyed before finish() so that a line logged by the destructor would still be
        // captured and break the comparison.
        enc.reset();
        EXPECT_EQ(log.finish(),
                  (std::vector<std::string>{
                      "I:[AAC] encoder config: sample rate=44100 channelMode=Stereo sbrMode=Off bitRate=128000 "
                      "signalType=Default",
                      "I:[AAC] encoder stream type: bsFormat=ADTS bsConfig=adifConfig=bOriginalCopyBit=0 bHomeBit=0 "
                      "adtsConfig=bWriteAdtsCRCheck=0 bOriginalCopyBit=0 bHomeBit=0 numSubFrames=1 bMp2AdtsPce=0 "
                      "sendAdtsPceInterval=0 sendAdtsPceOffset=0 latmLoasConfig=bSendMuxConfigInBand=1 "
                      "bWriteCRCheck=0 numSubFrames=1 sendConfigDataInterval=1 sendConfigDataOffset=0 "
                      "ascConfig=signallingMode=Implicit bWriteSbrCrc=0 sendSbrHeaderInterval=0 "
                      "sendSbrHeaderOffset=0",
                      "I:[AAC] encoder configuration: qualityMode=Highest allowNarrowing=0 allowTns=1 allowPns=1 "
                      "requestedBandwidth=0 codecDelay=1024 effectiveBandwidth=0"}))
            << "three lines, and destroying the encoder logs nothing";
    }
    {
        logCapture log;
        std::unique_ptr<encoderBase> enc(makeEncoder(aacEndpoint(22050, 1, 32000, 2)));
        enc->setup();
        const auto &lines = log.finish();
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], "I:[AAC] encoder config: sample rate=22050 channelMode=Mono sbrMode=Off bitRate=32000 "
                            "signalType=Default");
        // rfind with start position 0 can match only at the beginning, which makes it a prefix
        // test.
        EXPECT_EQ(lines[1].rfind("I:[AAC] encoder stream type: bsFormat=LATM ", 0), 0u);
    }

    struct refusal {
        const char *what;
        endpointRecord ep;
        std::string error;
        // The number of lines that follow the warning. A bad stream type is found only after one
        // more line has been logged; the other refusals come earlier and leave the warning alone.
        size_t infoLines;
    };
    const refusal cases[] = {
        {"format 5", aacEndpoint(44100, 2, 128000, 5), "aacSetup Error setting aacp stream type", 1},
        {"format 7", aacEndpoint(44100, 2, 128000, 7), "aacSetup Error setting aacp stream type", 1},
        {"rate 44000", aacEndpoint(44000, 2, 128000), "Error opening aac encoder instance", 0},
        {"3 channels", aacEndpoint(44100, 3, 128000), "Error opening aac encoder instance", 0},
        {"600000 bit/s", aacEndpoint(44100, 2, 600000),
         "aacSetup Could not set aacp output format sample rate=0 channelMode=Undefined sbrMode=Undefined "
         "bitRate=600000 signalType=Default",
         0},
        {"4000 bit/s", aacEndpoint(44100, 2, 4000),
         "aacSetup Could not set aacp output format sample rate=0 channelMode=Undefined sbrMode=Undefined "
         "bitRate=4000 signalType=Default",
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The settings check must foresee each refusal, and its text must be the very one the
        // encoder logs as its warning. It is called before the capture starts, so it cannot add to
        // the counted lines.
        const std::string reason = encoderSettingsError(c.ep);
        ASSERT_FALSE(reason.empty());
        logCapture log;
        // Creating the encoder succeeds even with bad settings; the refusal comes from setup().
        std::unique_ptr<encoderBase> enc(makeEncoder(c.ep));
        ASSERT_TRUE(enc);
        // Only std::runtime_error is caught, so an exception of another type also fails the test.
        try {
            enc->setup();
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(e.what(), c.error);
        }
        const auto &lines = log.finish();
        ASSERT_EQ(lines.size(), 1 + c.infoLines);
        EXPECT_EQ(lines[0], "W:[AAC] " + reason);
    }
    // Accepted edge cases. For 44100 Hz stereo the top is 6,144 bits per channel in a frame of
    // 1,024 samples: 2 * 6144 * 44100 / 1024 = 529,200 bit/s. One bit more is refused below.
    for (const auto &ep : {aacEndpoint(7350, 1, 8000), aacEndpoint(96000, 2, 576000), aacEndpoint(44100, 2, 529200, 4)})
        EXPECT_EQ(encoderSettingsError(ep), "") << ep.m_samplerate << "/" << ep.m_bitrate;
    EXPECT_NE(encoderSettingsError(aacEndpoint(44100, 2, 529201)), "");

    // Values outside the enumerations print "Unknown".
    EXPECT_STREQ(aacBitstreamFormatText(6), "Unknown");
    EXPECT_STREQ(aacChannelModeText(-1), "Unknown");
    EXPECT_STREQ(aacChannelModeText(12), "7.1 Channel");
    EXPECT_STREQ(aacSbrModeText(4), "Unknown");
    EXPECT_STREQ(aacSignallingModeText(4), "Explicit NON_BC_PS");
    EXPECT_STREQ(aacQualityModeText(3), "Unknown");
    EXPECT_STREQ(aacSignalTypeText(1), "Speech");
}

TEST(AacKit, RefusesWhatItCannotMake) {
    EXPECT_EQ(aacPlusEncOpen(44000, 2, 0, 1, 1), nullptr);
    EXPECT_EQ(aacPlusEncOpen(44100, 3, 0, 1, 1), nullptr);
    // This one handle serves the rest of the test, so the accepted calls further down also show
    // that the refusals before them left it usable.
    aacPlusEncHandle h = aacPlusEncOpen(44100, 2, 0, 1, 1);
    ASSERT_NE(h, nullptr);
    struct formatCase {
        const char *what;
        aacPlusEncOutputFormat f;
    };
    auto fmt = [](uint32_t rate, int mode, int sbr, uint32_t bits, int signal) {
        aacPlusEncOutputFormat f;
        f.sampleRate = rate;
        f.channelMode = mode;
        f.sbrMode = sbr;
        f.bitRate = bits;
        f.signalType = signal;
        return f;
    };
    // Each row changes one field of a base with rate 0, mode 0, no SBR, 64000 bit/s and signal
    // type 0, so a refusal can be traced to that field.
    const formatCase refused[] = {
        {"SBR", fmt(0, 0, aacSbrNormal, 64000, 0)},      {"oversampled SBR", fmt(0, 0, aacSbrOversampled, 64000, 0)},
        {"parametric stereo", fmt(0, 4, 0, 64000, 0)},   {"mono on a stereo instance", fmt(0, 1, 0, 64000, 0)},
        {"speech", fmt(0, 0, 0, 64000, 1)},               {"other rate", fmt(48000, 0, 0, 64000, 0)},
        {"7999 bit/s", fmt(0, 0, 0, 7999, 0)},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.what);
        // The call gets a copy through a pointer, and the untouched original serves for the
        // comparison afterwards.
        aacPlusEncOutputFormat f = c.f;
        EXPECT_NE(aacPlusEncSetOutputFormat(h, &f), 0);
        EXPECT_EQ(aacOutputFormatText(f), aacOutputFormatText(c.f)) << "the record stays as passed";
    }
    uint32_t feed = 0;
    EXPECT_NE(aacPlusEncGetOptimumFeedSize(h, &feed), 0) << "no output format yet";
    uint8_t out[16];
    // The written argument works both ways: capacity going in, bytes produced coming out. It must
    // be set again before each call.
    uint32_t consumed = 0, written = sizeof out;
    EXPECT_EQ(aacPlusEncEncode(h, nullptr, 0, &consumed, out, &written, 0, 0, 0), aacEncNotReady);

    aacPlusEncOutputFormat ok = fmt(44100, aacChannelStereo, aacSbrOff, 64000, 0);
    EXPECT_EQ(aacPlusEncSetOutputFormat(h, &ok), 0);
    // Stream type: only the format may change, and only to 0-4.
    aacPlusEncStreamType *t = aacPlusEncGetStreamType(h);
    t->bsConfig.adts.bWriteAdtsCRCheck = 1;
    EXPECT_NE(aacPlusEncSetStreamType(h, t), 0);
    EXPECT_EQ(aacPlusEncGetStreamType(h)->bsConfig.adts.bWriteAdtsCRCheck, 0u) << "put back";
    // The refused call above also undid the CRC flag seen through t, which is why changing only
    // the format is enough for this call to succeed.
    t->bsFormat = 3;
    EXPECT_EQ(aacPlusEncSetStreamType(h, t), 0);
    t->bsFormat = 5;
    EXPECT_NE(aacPlusEncSetStreamType(h, t), 0);
    EXPECT_EQ(aacPlusEncGetStreamType(h)->bsFormat, 3) << "the last accepted format holds";
    aacPlusEncConfiguration *c = aacPlusEncGetConfiguration(h);
    c->allowPns = 0;
    EXPECT_NE(aacPlusEncSetConfiguration(h, c), 0);
    EXPECT_EQ(aacPlusEncGetConfiguration(h)->allowPns, 1u);
    EXPECT_EQ(aacPlusEncGetOptimumFeedSize(h, &feed), 0);
    // One AAC frame of input: 1,024 samples * 2 channels * 2 bytes.
    EXPECT_EQ(feed, 4096u);
    // An odd byte count takes the whole frames only; after the flush input is refused.
    std::vector<uint8_t> pcm(4103, 0);
    written = sizeof out;
    EXPECT_EQ(aacPlusEncEncode(h, pcm.data(), 4103, &consumed, out, &written, 0, 0, 0), aacEncOk);
    // 4103 / 4 gives 1,025 whole stereo frames with 3 bytes over, so 1025 * 4 = 4,100 are taken
    // and the caller keeps the rest.
    EXPECT_EQ(consumed, 4100u);
    std::vector<uint8_t> big(65536);
    uint32_t total = 0;
    int r;
    // No input means flush, repeated until nothing more comes out. A call that returned aacEncOk
    // with zero bytes would also end the loop, and the check after it would then fail instead of
    // the test hanging.
    do {
        written = static_cast<uint32_t>(big.size());
        r = aacPlusEncEncode(h, nullptr, 0, &consumed, big.data(), &written, 0, 0, 0);
        total += written;
    } while (r == aacEncOk && written > 0);
    EXPECT_EQ(r, aacEncFlushedEmpty);
    EXPECT_GT(total, 0u);
    written = sizeof out;
    EXPECT_EQ(aacPlusEncEncode(h, pcm.data(), 4096, &consumed, out, &written, 0, 0, 0), aacEncNotReady);
    EXPECT_EQ(consumed, 0u);
    aacPlusEncClose(h);
}

TEST(AacDemandProcess, FlushCapacityAndHeldFrames) {
    // Runs the call and requires a std::runtime_error with exactly this text; returning normally
    // counts as a failure.
    auto expectThrow = [](auto &&call, const char *text) {
        try {
            call();
            ADD_FAILURE() << "no exception, expected " << text;
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), text);
        }
    };
    std::vector<uint8_t> out(176400);
    std::vector<int16_t> pcm(44100 * 2, 1000);
    std::unique_ptr<encoderBase> enc(makeEncoder(aacEndpoint(44100, 2, 128000)));
    enc->setup();
    EXPECT_EQ(enc->demand_process(nullptr, 0, out.data(), 176400), 0u) << "an empty flush gives nothing";

    // The flush above ended the first encoder's input, so a new one is needed from here on.
    enc.reset(makeEncoder(aacEndpoint(44100, 2, 128000)));
    enc->setup();
    expectThrow([&] { enc->demand_process(pcm.data(), 4096, out.data(), 0); }, "demand_process output buffer overflow");
    // A stereo frame has 4 bytes, so 6 bytes would split the second one. The encoder survives both
    // exceptions, as the calls below go on with it.
    expectThrow([&] { enc->demand_process(pcm.data(), 6, out.data(), 100); }, "demand_process partial sample frame");
    // Less than a frame is held inside: nothing out, everything taken.
    EXPECT_EQ(enc->demand_process(pcm.data(), 2000, out.data(), 176400), 0u);
    // The 2,000 bytes were 500 stereo frames, short of the 1,024 an AAC frame needs, so only a
    // flush can bring them out.
    EXPECT_GT(enc->demand_process(nullptr, 0, out.data(), 176400), 0u) << "the held rest comes out in the flush";
    EXPECT_EQ(enc->demand_process(nullptr, 0, out.data(), 176400), 0u);
    // Where the aacPlusEnc call answers aacEncNotReady for input after a flush, this level throws.
    expectThrow([&] { enc->demand_process(pcm.data(), 4096, out.data(), 176400); }, "demand_process encoding failure");

    // A capacity used up while input is still to come.
    enc.reset(makeEncoder(aacEndpoint(44100, 2, 128000)));
    enc->setup();
    // One second of PCM makes about 43 frames averaging some 371 bytes at this bit rate, so 300
    // bytes cannot hold the output.
    expectThrow([&] { enc->demand_process(pcm.data(), 176400, out.data(), 300); },
                "demand_process output buffer overflow");
}
