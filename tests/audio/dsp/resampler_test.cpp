/*
 * Checks the sample rate and channel converter for exact output sizes, sample values and stream
 * state carried from call to call. Most tests push noise through process and compare the result
 * with a second converter fed differently, so splitting a stream must not change a byte. Others
 * cover the copy path for equal formats, the bounds for sizing pieces, refusals and log lines. The
 * last compares a sine with the output of the sox command, which must be installed.
 */
#include "audio/dsp/resampler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/log_capture.h"
#include "support/temp_files.h"

namespace {

using testSupport::TempDir;

// The same seed gives the same samples, so a failure can be repeated from the seed in its message.
// The cast keeps the low 16 bits of each draw, which covers the full sample range.
std::vector<int16_t> noise(size_t samples, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<int16_t> v(samples);
    for (auto &s : v) s = static_cast<int16_t>(rng());
    return v;
}

std::vector<int16_t> convert(resampler &r, const int16_t *in, uint32_t bytes, uint32_t room = 0) {
    // With no room given, the buffer holds six times the input bytes plus 128. The largest growth
    // converted this way is fourfold, from 22050 mono to 44100 stereo, so the limit is hit only
    // when a test passes its own room.
    std::vector<int16_t> out(room ? room / 2 : bytes * 3 + 64);
    const uint32_t n = r.process(in, bytes, out.data(), uint32_t(out.size() * 2));
    out.resize(n / 2);
    return out;
}

TEST(Resampler, OneSecondOfInput) {
    struct row {
        int inRate, inCh, outRate, outCh;
        uint32_t outBytes;
    };
    // The expected size is output rate x channels x 2 bytes: 22050 mono gives 44100, and 48000
    // stereo gives 192000. One second in makes exactly one second out, with no frames held back at
    // the end.
    const row rows[] = {
        {44100, 2, 22050, 1, 44100},  {44100, 2, 48000, 2, 192000}, {48000, 2, 44100, 2, 176400},
        {22050, 1, 44100, 2, 176400}, {44100, 2, 44100, 2, 176400}, {44100, 1, 44100, 2, 176400},
        {8000, 2, 44100, 1, 88200},   {44100, 2, 32000, 2, 128000},
    };
    for (const auto &x : rows) {
        resampler r(x.inRate, x.inCh, x.outRate, x.outCh);
        const auto in = noise(size_t(x.inRate) * x.inCh, 1);
        const auto out = convert(r, in.data(), uint32_t(in.size() * 2));
        EXPECT_EQ(out.size() * 2, x.outBytes) << x.inRate << "/" << x.inCh << "->" << x.outRate << "/" << x.outCh;
        EXPECT_EQ(r.bytesIn(), in.size() * 2);
        EXPECT_EQ(r.bytesOut(), x.outBytes);
        EXPECT_DOUBLE_EQ(r.secondsIn(), 1.0);
        EXPECT_DOUBLE_EQ(r.secondsOut(), 1.0);
    }
}

TEST(Resampler, EqualFormatsCopyAndSayDeactivated) {
    testSupport::logCapture log;
    const auto in = noise(44100 * 2, 2);
    {
        resampler r(44100, 2, 44100, 2);
        EXPECT_FALSE(r.active());
        EXPECT_EQ(convert(r, in.data(), uint32_t(in.size() * 2)), in);
        // Room for one stereo frame only, while the call below offers two. The copy path checks
        // its limit as well, with its own message.
        int16_t small[2];
        try {
            r.process(in.data(), 8, small, 4);
            FAIL();
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "_nullFunc output limit exceeded");
        }
        r.setInputFormat(22050, 1);
        EXPECT_TRUE(r.active());
    }
    // The last line is written when the converter is destroyed, hence the inner scope. The refused
    // 8 bytes count as input, giving 176408, while the output stays at 176400. The input time is
    // 176408 / 176400, about 1.00005 s, so bytes are timed by the format they arrived in, not by
    // the later 22050/1.
    const std::vector<std::string> expected = {
        "I:[resampler] deactivated 44100/2 == 44100/2",
        "I:[resampler] resampling 22050/1 == 44100/2",
        "I:[resampler] tIn=1.00005 tOut=1 bIn=176408 bOut=176400",
    };
    EXPECT_EQ(log.lines(), expected);
}

TEST(Resampler, RandomSplitsGiveTheSameBytes) {
    const unsigned seed = std::random_device{}();
    std::cout << "seed " << seed << "\n";
    std::mt19937 rng(seed);
    struct fmt {
        int inRate, inCh, outRate, outCh;
    };
    for (const fmt &f : {fmt{44100, 2, 48000, 2}, fmt{44100, 2, 22050, 1}, fmt{22050, 1, 44100, 2},
                         fmt{48000, 2, 44100, 1}, fmt{11025, 1, 8000, 1}}) {
        const auto in = noise(size_t(f.inRate) * f.inCh * 2 / 3, seed);
        resampler whole(f.inRate, f.inCh, f.outRate, f.outCh);
        const auto expected = convert(whole, in.data(), uint32_t(in.size() * 2));
        resampler parts(f.inRate, f.inCh, f.outRate, f.outCh);
        std::vector<int16_t> got;
        size_t pos = 0; // in samples
        while (pos < in.size()) {
            // About a third of the pieces have 0 to 3 frames, fewer than the four the
            // interpolation spans, so the history must build up over several calls. Empty calls
            // must leave the stream unchanged.
            size_t frames = rng() % 3 == 0 ? rng() % 4 : rng() % 3000;
            // Each piece is a whole number of frames. A partial frame at the end of a call is
            // dropped, so a split inside one would lose samples.
            size_t n = std::min(frames * f.inCh, in.size() - pos);
            auto part = convert(parts, in.data() + pos, uint32_t(n * 2));
            got.insert(got.end(), part.begin(), part.end());
            pos += n;
        }
        EXPECT_TRUE(got == expected) << f.inRate << "->" << f.outRate << " seed " << seed;
    }
}

// The bounds a caller pieces a large block by: a piece of inputBytesFitting(room)
// never overflows room, whatever the stream state and the sizes before it; no call
// makes more than maxOutputBytes, which is at most a couple of frames above what
// comes; and pieces are not needlessly small.
TEST(Resampler, PieceBoundsHoldInEveryState) {
    const unsigned seed = std::random_device{}();
    std::cout << "seed " << seed << "\n";
    std::mt19937 rng(seed);
    struct fmt {
        int inRate, inCh, outRate, outCh;
    };
    // Room for the largest piece: 48 kHz stereo made 8 kHz mono takes 12 input bytes per
    // output byte.
    const auto in = noise(300000, seed);
    for (const fmt &f : {fmt{8000, 1, 96000, 2}, fmt{11025, 1, 44100, 2}, fmt{44100, 2, 22050, 1},
                         fmt{48000, 2, 8000, 1}, fmt{1000, 1, 96000, 2}, fmt{44100, 2, 48000, 2},
                         fmt{22050, 1, 22050, 1}}) {
        SCOPED_TRACE(std::to_string(f.inRate) + "/" + std::to_string(f.inCh) + "->" + std::to_string(f.outRate) +
                     "/" + std::to_string(f.outCh) + " seed " + std::to_string(seed));
        resampler r(f.inRate, f.inCh, f.outRate, f.outCh);
        const uint64_t inFrame = 2u * f.inCh, outFrame = 2u * f.outCh;
        std::vector<int16_t> out(200000);
        for (int i = 0; i < 300; ++i) {
            // At least one output frame fits, up to roughly 40,000 bytes. The converter is kept
            // for all 300 rounds, so the bounds are tried at many stream positions.
            const uint32_t room = uint32_t(rng() % 40000 + outFrame);
            const uint32_t piece = r.inputBytesFitting(room);
            ASSERT_EQ(piece % inFrame, 0u);
            // The widest case needs 40,000 bytes of room x 12 = 480,000 input bytes, below the
            // 600,000 available.
            ASSERT_LE(piece, in.size() * 2);
            // Not needlessly small: within two frames of what room allows.
            const double allowed = double(room / outFrame) * f.inRate / f.outRate;
            // For 8000/1 to 96000/2, room for 400 bytes is 100 frames, or 8.33 input frames, so a
            // piece of 7 passes and one of 6 fails.
            EXPECT_GE(double(piece / inFrame), allowed - 2);
            // The full piece, or less, ending anywhere (inside a stereo frame too).
            const uint32_t n = i % 2 ? piece : uint32_t(rng() % (piece + 1)) / 2 * 2;
            uint32_t made = 0;
            ASSERT_NO_THROW(made = r.process(in.data(), n, out.data(), room)) << "room " << room << " bytes " << n;
            EXPECT_LE(made, r.maxOutputBytes(n));
            // The estimate may exceed the real output by the whole-number rate ratio plus two
            // frames: for 8000/1 to 96000/2 that is (12 + 2) x 4 = 56 bytes.
            EXPECT_LE(r.maxOutputBytes(n) - made, (uint64_t(f.outRate / f.inRate) + 2) * outFrame);
        }
    }
}

TEST(Resampler, TrailingPartialFrameIsIgnored) {
    std::vector<int16_t> in = noise(2049, 3); // one byte past 4096 is readable
    resampler a(44100, 2, 48000, 2), b(44100, 2, 48000, 2);
    EXPECT_EQ(convert(a, in.data(), 4097), convert(b, in.data(), 4096));
    // New converters are needed because the calls above moved the first pair along in its stream.
    resampler c(44100, 2, 48000, 2), d(44100, 2, 48000, 2);
    EXPECT_EQ(convert(c, in.data(), 4098), convert(d, in.data(), 4096)); // half a stereo frame
    resampler e(22050, 1, 44100, 1);
    // One byte is less than a mono frame, so the call succeeds with no output, just like an empty
    // one.
    EXPECT_EQ(convert(e, in.data(), 1).size(), 0u);
    EXPECT_EQ(convert(e, in.data(), 0).size(), 0u);
}

TEST(Resampler, ChannelMixing) {
    // Mono to stereo: both channels carry the same sample.
    const auto mono = noise(22050, 4);
    resampler up(22050, 1, 44100, 2);
    const auto st = convert(up, mono.data(), 44100);
    for (size_t i = 0; i < st.size(); i += 2) ASSERT_EQ(st[i], st[i + 1]) << i;
    // Stereo to mono averages the converted channels, truncating toward zero:
    // constant 4 converts to 3, constant -6 to -6, and (3 + -6) / 2 is -1.
    std::vector<int16_t> lr;
    // The weights and the 0.9 scale multiply a constant by about 0.890 to 0.900. So 4 gives about
    // 3.6, floored to 3, and -6 gives about -5.4, floored to -6.
    for (int i = 0; i < 1000; ++i) lr.insert(lr.end(), {4, -6});
    resampler down(44100, 2, 22050, 1), both(44100, 2, 22050, 2);
    const auto m = convert(down, lr.data(), 4000);
    const auto s = convert(both, lr.data(), 4000);
    ASSERT_EQ(m.size() * 2, s.size());
    // Two output frames at half the rate span the four input frames whose interpolation still sees
    // the initial zeros, so the steady values are checked from there.
    for (size_t i = 2; i < m.size(); ++i) {
        ASSERT_EQ(s[2 * i], 3);
        ASSERT_EQ(s[2 * i + 1], -6);
        ASSERT_EQ(m[i], -1) << i;
    }
}

TEST(Resampler, ConstantInputAfterFourFrames) {
    std::vector<int16_t> in(4000, 10000);
    for (auto f : {std::pair{44100, 48000}, std::pair{48000, 44100}, std::pair{22050, 44100}}) {
        resampler r(f.first, 1, f.second, 1);
        const auto out = convert(r, in.data(), 8000);
        // The first frames see zeros in the older history: start at the first frame
        // made after input frame 4.
        const size_t first = size_t(4.0 * f.second / f.first);
        for (size_t i = first; i < out.size(); ++i) {
            // The limits come from the smallest and largest row sums of the weight table: 10000 x
            // 32420 x 0.9 / 32768 is 8904.4 and 10000 x 32767 x 0.9 / 32768 is 8999.7, both
            // floored.
            ASSERT_GE(out[i], 8904) << i;
            ASSERT_LE(out[i], 8999) << i;
        }
    }
}

TEST(Resampler, OutputRoomAndFormats) {
    const auto in = noise(4410 * 2, 5);
    resampler r(44100, 2, 48000, 2);
    const uint32_t needed = uint32_t(convert(r, in.data(), 17640).size() * 2);
    resampler s(44100, 2, 48000, 2);
    try {
        // One stereo frame too little. A fresh converter is used so that it needs exactly the size
        // measured above.
        convert(s, in.data(), 17640, needed - 4);
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "_resampler output limit exceeded");
    }
    EXPECT_EQ(s.bytesIn(), 17640u); // counted although the call threw
    // Channel counts of 3 and 0 and rates of 0 and -1 are refused by the constructor, so no
    // converter exists in such a format.
    for (auto f : {std::tuple{44100, 3, 48000, 2}, std::tuple{44100, 2, 48000, 0}, std::tuple{0, 2, 48000, 2},
                   std::tuple{44100, 2, -1, 2}}) {
        EXPECT_THROW(resampler(std::get<0>(f), std::get<1>(f), std::get<2>(f), std::get<3>(f)), std::logic_error);
    }
    try {
        r.setInputFormat(44100, 6);
        FAIL();
    } catch (const std::logic_error &e) {
        EXPECT_STREQ(e.what(), "configure unsupported format 44100/6");
    }
}

TEST(Resampler, SameInputFormatKeepsTheStream) {
    const auto in = noise(8820, 6);
    resampler whole(44100, 2, 48000, 2), split(44100, 2, 48000, 2);
    const auto expected = convert(whole, in.data(), 17640);
    testSupport::logCapture log;
    auto got = convert(split, in.data(), 8820);
    // Callers may repeat the format before every block. Resetting here would put zeros into the
    // history and make the joined halves differ from the whole.
    split.setInputFormat(44100, 2); // no reset, no line
    auto rest = convert(split, in.data() + 4410, 8820);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, expected);
    // A new input format restarts the stream against zeros.
    split.setInputFormat(22050, 2);
    // Going to another format and back counts as two changes, so the history is cleared and the
    // output must equal that of a new converter.
    split.setInputFormat(44100, 2);
    resampler fresh(44100, 2, 48000, 2);
    EXPECT_EQ(convert(split, in.data(), 17640), convert(fresh, in.data(), 17640));
    const auto &lines = log.lines();
    // One of the two lines comes from the return to 44100 and the other from the fresh converter.
    // The first two converters were built before the capture began.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "I:[resampler] resampling 44100/2 == 48000/2"), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "I:[resampler] resampling 22050/2 == 48000/2"), 1);
}

TEST(Resampler, DebugLine) {
    TempDir d;
    testSupport::writeFile(d / "r.conf", "resamplerdebug=1\n");
    // The option is loaded before the converter is built and cleared only after it is gone, so it
    // holds for the whole life of the converter.
    gConfig.loadConfigFile(d / "r.conf");
    const auto in = noise(882, 7);
    testSupport::logCapture log;
    {
        resampler r(44100, 2, 22050, 1);
        convert(r, in.data(), 1764);
    }
    gConfig.resetOptions();
    // 1764 bytes are 441 stereo frames. Half of that is 220.5, so 220 mono frames come out, which
    // is 440 bytes.
    EXPECT_TRUE(log.has("D:[resampler] 44100/2->22050/1 1764->440"));
}

std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    // A command that can't be started gives an empty text. statField then returns -1 and the
    // checks on its values fail.
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

double statField(const std::string &text, const std::string &name) {
    const size_t at = text.find(name);
    if (at == std::string::npos) return -1;
    // Reads the number after the first colon that follows the name; atof skips the padding in
    // between. The name must match the tool's text exactly, including its inner spaces.
    return std::atof(text.c_str() + text.find(':', at) + 1);
}

TEST(Resampler, SineAgainstSox) {
    TempDir d;
    const std::string raw = " -t raw -e signed -b 16 -c 2 ";
    const std::string in = d / "in.raw", out = d / "out.raw", ref = d / "ref.raw";
    ASSERT_EQ(std::system(("sox -n" + raw + "-r 44100 " + in + " synth 2 sine 1000 vol 0.9").c_str()), 0);
    ASSERT_EQ(std::system(("sox" + raw + "-r 44100 " + in + raw + "-r 48000 " + ref + " rate 48000").c_str()), 0);
    const std::string pcm = testSupport::readFile(in);
    resampler r(44100, 2, 48000, 2);
    const auto got = convert(r, reinterpret_cast<const int16_t *>(pcm.data()), uint32_t(pcm.size()));
    testSupport::writeFile(out, std::string(reinterpret_cast<const char *>(got.data()), got.size() * 2));
    const size_t refFrames = testSupport::readFile(ref).size() / 4;
    // A stereo frame is two samples, or 4 bytes in the reference file. The two converters may
    // round the end of the stream differently, hence the tolerance of one frame.
    EXPECT_NEAR(double(got.size() / 2), double(refFrames), 1.0);
    for (int ch : {1, 2}) {
        const std::string c = std::to_string(ch);
        // sox writes its statistics to standard error, so that is redirected into the pipe. Each
        // channel is measured alone, so a fault in one can't hide behind the other.
        const std::string inStat = run("sox" + raw + "-r 44100 " + in + " -n remix " + c + " stat 2>&1");
        const std::string outStat = run("sox" + raw + "-r 48000 " + out + " -n remix " + c + " stat 2>&1");
        EXPECT_NEAR(statField(outStat, "Rough   frequency"), 1000.0, 10.0) << outStat;
        const double ratio = statField(outStat, "Maximum amplitude") / statField(inStat, "Maximum amplitude");
        // The output is quieter by design: interpolate4 scales by 0.9, and the tolerance covers
        // the small differences between the row sums.
        EXPECT_NEAR(ratio, 0.9, 0.03) << outStat;
    }
}

} // namespace
