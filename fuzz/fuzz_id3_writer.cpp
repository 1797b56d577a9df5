// addReplayGain on arbitrary bytes, written as a file in a private directory. Either
// it throws std::runtime_error and the file is byte-identical, or the reader finds a
// gain and the new tag is followed by the old file's bytes after its tag (a tag that
// was written into or enlarged) or by the whole old file (a new tag). Nothing but the
// file is ever left in the directory.
#include <dirent.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_support.h"
#include "metadata/id3_gain_writer.h"
#include "metadata/id3_reader.h"
#include "metadata/metadata_xml.h"

namespace {

// A plain array, so that it outlives every exit handler that removes the directory.
char gDir[64];
char gFile[96];

const std::string privateDir() {
    if (!gDir[0]) {
        std::snprintf(gDir, sizeof gDir, "/tmp/wh_fuzz_id3_writer_XXXXXX");
        FUZZ_CHECK(mkdtemp(gDir) != nullptr);
        std::snprintf(gFile, sizeof gFile, "%s/song.mp3", gDir);
        std::atexit([] {
            std::remove(gFile);
            std::remove(gDir);
        });
    }
    return gDir;
}

std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int entriesIn(const std::string &dir) {
    int n = 0;
    DIR *d = opendir(dir.c_str());
    FUZZ_CHECK(d != nullptr);
    while (dirent *e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
    closedir(d);
    return n;
}

// The bytes an ID3v2 tag at the start takes; 0 when there is none.
uint64_t tagLengthOf(const std::string &b) {
    if (b.size() < 10 || b.compare(0, 3, "ID3") != 0) return 0;
    return 10 + id3v2::syncsafeDecode(reinterpret_cast<const unsigned char *>(b.data()) + 6);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string old(reinterpret_cast<const char *>(data), size);
    const std::string path = privateDir() + "/song.mp3";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << old;
    }

    bool written = true;
    try {
        addReplayGain(path, "-6.23 db");
    } catch (const std::runtime_error &) {
        written = false;
    } catch (...) {
        FUZZ_CHECK(!"something other than std::runtime_error escaped");
    }
    FUZZ_CHECK(entriesIn(privateDir()) == 1);
    const std::string now = readAll(path);
    if (!written) {
        FUZZ_CHECK(now == old);
        return 0;
    }

    FILE *f = fopen(path.c_str(), "rb");
    FUZZ_CHECK(f != nullptr);
    metadata tags;
    unsigned tagSize = 0, tagOffset = 0;
    const bool read = readId3Tags(path, f, tagSize, tagOffset, tags);
    fclose(f);
    FUZZ_CHECK(read && tagOffset == 0);
    FUZZ_CHECK(hasReplayGain(tags));

    const uint64_t newLength = tagLengthOf(now), oldLength = tagLengthOf(old);
    FUZZ_CHECK(newLength == tagSize);
    const std::string after = now.substr(newLength);
    FUZZ_CHECK(after == old || (oldLength && oldLength <= old.size() && after == old.substr(oldLength)));
    return 0;
}
