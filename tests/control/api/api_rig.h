// Posting form bodies to the admin API in-process and reading the XML replies back
// through xmllint, for the tests of the operation groups.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "control/api/api_request.h"
#include "support/temp_files.h"
#include "support/xmllint.h"

namespace apiRig {

// The reply's body after checking that it is a well-formed 200 text/xml reply.
inline std::string postXml(const std::string &body) {
    const apiPostResult r = processApiPost("application/x-www-form-urlencoded", body);
    const size_t head = r.response.find("\r\n\r\n");
    EXPECT_EQ(r.response.compare(0, 15, "HTTP/1.1 200 OK"), 0) << r.response;
    EXPECT_NE(r.response.find("Content-Type: text/xml\r\n"), std::string::npos) << r.response;
    if (head == std::string::npos) return std::string();
    const std::string xml = r.response.substr(head + 4);
    EXPECT_EQ(testSupport::xmllintComplaints({xml}), "") << body;
    return xml;
}

// xmllint's result of the XPath expression over the document ("" for no match).
inline std::string xpath(const std::string &doc, const std::string &expr) {
    testSupport::TempDir dir;
    const std::string file = dir / "reply.xml";
    testSupport::writeFile(file, doc);
    std::string out;
    FILE *p = popen(("xmllint --xpath '" + expr + "' '" + file + "' 2>/dev/null").c_str(), "r");
    if (!p) return "could not run xmllint";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Percent-encodes every byte but letters and digits, for form values.
inline std::string formValue(const std::string &text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

} // namespace apiRig
