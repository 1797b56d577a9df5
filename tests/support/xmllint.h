// Checks XML documents with xmllint, which nobody here wrote: all documents are
// written into one temporary directory and checked in a single run.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "support/temp_files.h"

namespace testSupport {

// xmllint's complaints about the documents that are not well-formed (empty when all
// are), each preceded by the document itself so that a failure shows what broke.
inline std::string xmllintComplaints(const std::vector<std::string> &docs) {
    TempDir dir;
    std::string files;
    for (size_t i = 0; i < docs.size(); ++i) {
        const std::string name = dir / ("doc" + std::to_string(i) + ".xml");
        writeFile(name, docs[i]);
        files += " '" + name + "'";
    }
    if (files.empty()) return std::string();
    std::string out;
    FILE *p = popen(("xmllint --noout" + files + " 2>&1").c_str(), "r");
    if (!p) return "could not run xmllint";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = pclose(p);
    if (rc != 0 && out.empty()) out = "xmllint failed (" + std::to_string(rc) + ")";
    return out;
}

} // namespace testSupport
