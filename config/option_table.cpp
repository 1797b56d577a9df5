// The option table: the per-option accessors, the rows built by the constructor and
// the change callbacks.
#include "config/config.h"
#include "foundation/message_queue.h"

#ifndef WAVEHUB_DEFAULT_ADMIN_PASSWORD
#error "WAVEHUB_DEFAULT_ADMIN_PASSWORD must be set by the build"
#endif
#ifndef WAVEHUB_DEFAULT_SOURCE_PASSWORD
#error "WAVEHUB_DEFAULT_SOURCE_PASSWORD must be set by the build"
#endif
#ifndef WAVEHUB_DEFAULT_DJ_PASSWORD
#error "WAVEHUB_DEFAULT_DJ_PASSWORD must be set by the build"
#endif

// The build setting has to expand to something a std::string can be built from, normally a quoted
// literal.
const std::string &installAdminPassword() {
    // Built on the first call rather than at program start, so a config constructed during static
    // initialisation still finds it ready. The returned reference stays valid for callers that
    // keep it.
    static const std::string s(WAVEHUB_DEFAULT_ADMIN_PASSWORD);
    return s;
}

// The rows password and djcipher both name this function as their default, so a change of the
// build setting moves both, except where the configuration has stored a value.
const std::string &installSourcePassword() {
    static const std::string s(WAVEHUB_DEFAULT_SOURCE_PASSWORD);
    return s;
}

// Answers for each djpassword index that has no stored value, and fills the gaps below a higher
// index that gets one.
const std::string &installDjPassword() {
    static const std::string s(WAVEHUB_DEFAULT_DJ_PASSWORD);
    return s;
}

namespace {

// Parses first and stores only on success, so refused text leaves the earlier value and the
// vector's length as they were. An empty result means stored; anything else is the reason. For
// xfade, "70" returns "outside 0 to 60" and m_xfade is unchanged.
template <class Kind>
std::string assignText(std::vector<typename Kind::type> &values, uint32_t index, const std::string &text,
                       const typename Kind::type &def) {
    typename Kind::type v{};
    std::string why = Kind::parse(text, v);
    // The default matters only when index lies past the end, where it fills the elements in
    // between.
    if (why.empty()) storeAt(values, index, v, def);
    return why;
}

// A trial run of assignText: the same parse, but no vector is touched, which lets the check
// accessors be const. On refusal canonical keeps whatever the caller had in it.
template <class Kind>
std::string checkText(const std::string &text, std::string &canonical) {
    typename Kind::type v{};
    std::string why = Kind::parse(text, v);
    // Taken from the parsed value and not from the text, so different spellings of one value come
    // out alike: "yes", "ON" and "7" all give "1" for a boolean.
    if (why.empty()) canonical = Kind::show(v);
    return why;
}

} // namespace

// Single-valued rows ignore the index: they always read and store element 0, and
// count 1 whether or not a value was given.
#define WAVEHUB_SINGLE_ACCESSORS(key, getter, kind, def, scope, deferred, cb)                           \
    std::string config::key##_assign(uint32_t, const std::string &text) {                               \
        return assignText<optionKinds::kind>(m_##key, 0, text, optionKinds::kind::type(def));           \
    }                                                                                                   \
    std::string config::key##_check(const std::string &text, std::string &canonical) const {            \
        return checkText<optionKinds::kind>(text, canonical);                                           \
    }                                                                                                   \
    std::string config::key##_valueString(uint32_t) const {                                             \
        return optionKinds::kind::show(optionValue(m_##key, 0, optionKinds::kind::type(def)));          \
    }                                                                                                   \
    uint32_t config::key##_count() const { return 1; }                                                  \
    bool config::key##_isMulti() const { return false; }                                                \
    std::string config::key##_defaultString() const { return optionKinds::kind::show(def); }            \
    void config::key##_reset() { m_##key.clear(); }

// The address test is true only in the expansion for djlogin; both sides are compared as untyped
// pointers because the vectors differ in element type. It keeps m_djloginGiven as the set of
// indexes that really received a login, which the vector can't show: a login stored at index 2 of
// an empty vector puts "dj" at 0 and 1, but only 2 enters the set. Assign, set and reset must all
// keep the two in step. The set accessor takes a typed value and skips parse, so the kind's range
// is up to its caller.
#define WAVEHUB_MULTI_ACCESSORS(key, kind, def, scope, deferred, cb)                                    \
    std::string config::key##_assign(uint32_t index, const std::string &text) {                         \
        std::string why = assignText<optionKinds::kind>(m_##key, index, text, optionKinds::kind::type(def)); \
        if (why.empty() && &m_##key == static_cast<const void *>(&m_djlogin)) m_djloginGiven.insert(index); \
        return why;                                                                                     \
    }                                                                                                   \
    std::string config::key##_check(const std::string &text, std::string &canonical) const {            \
        return checkText<optionKinds::kind>(text, canonical);                                           \
    }                                                                                                   \
    void config::key##_set(uint32_t index, const optionKinds::kind::type &value) {                      \
        storeAt(m_##key, index, value, optionKinds::kind::type(def));                                   \
        if (&m_##key == static_cast<const void *>(&m_djlogin)) m_djloginGiven.insert(index);            \
    }                                                                                                   \
    std::string config::key##_valueString(uint32_t index) const {                                       \
        return optionKinds::kind::show(optionValue(m_##key, index, optionKinds::kind::type(def)));      \
    }                                                                                                   \
    uint32_t config::key##_count() const { return static_cast<uint32_t>(m_##key.size()); }              \
    bool config::key##_isMulti() const { return true; }                                                 \
    std::string config::key##_defaultString() const { return optionKinds::kind::show(def); }            \
    void config::key##_reset() {                                                                        \
        m_##key.clear();                                                                                \
        if (&m_##key == static_cast<const void *>(&m_djlogin)) m_djloginGiven.clear();                  \
    }

// Defines seven member functions for each single-valued row and eight for each indexed one, the
// extra being set. The class has to declare the same names, so both sides must expand the same
// lists.
WAVEHUB_SINGLE_OPTIONS(WAVEHUB_SINGLE_ACCESSORS)
WAVEHUB_MULTI_OPTIONS(WAVEHUB_MULTI_ACCESSORS)

#undef WAVEHUB_SINGLE_ACCESSORS
#undef WAVEHUB_MULTI_ACCESSORS

config::config() {
    // Each row goes in through the map's index operator and is then overwritten whole,
    // so no row of the finished table is default-constructed.
#define WAVEHUB_ROW(key, cb, deferred, scope)                                                        \
    optionTable[#key] = optionEntry{&config::key##_assign,  &config::key##_valueString,             \
                                    &config::key##_count,   &config::key##_isMulti,                 \
                                    &config::key##_defaultString, &config::key##_reset,            \
                                    &config::cb,            deferred,                               \
                                    scope,                  &config::key##_check};
// Drops getter, kind and default, which the accessors already have built in, and puts the rest in
// the order WAVEHUB_ROW expects.
#define WAVEHUB_SINGLE_ROW(key, getter, kind, def, scope, deferred, cb) WAVEHUB_ROW(key, cb, deferred, scope)
// The same for indexed rows, which differ only in having no getter to drop.
#define WAVEHUB_MULTI_ROW(key, kind, def, scope, deferred, cb) WAVEHUB_ROW(key, cb, deferred, scope)
    // The entries are filled by position, so the order inside WAVEHUB_ROW must match the members
    // of optionEntry. No default is stored here; the accessors supply it while a vector has no
    // element for the index.
    WAVEHUB_SINGLE_OPTIONS(WAVEHUB_SINGLE_ROW)
    WAVEHUB_MULTI_OPTIONS(WAVEHUB_MULTI_ROW)
#undef WAVEHUB_MULTI_ROW
#undef WAVEHUB_SINGLE_ROW
#undef WAVEHUB_ROW
}

config::~config() = default;

namespace {

// Callbacks only post a code and do none of the work themselves. Without a queue the message is
// dropped, not kept for later, while the option's stored value remains.
void notify(serviceMessageCode code) {
    // Between runs there is no queue, and nobody to act on the change either.
    if (gMainMessageQueue) gMainMessageQueue->push(code);
}

} // namespace

// Gives rows without a reaction a real function to point at, so their table entry holds no null
// callback.
void config::noChange() {}
// Shared by capturedevice, captureinput, capturechannels and capturesamplerate. The switch capture
// itself has noChange and doesn't come through here.
void config::on_capture() { notify(serviceMessageCode::stopCapture()); }
void config::on_adminport() { notify(serviceMessageCode::adminServerRestart()); }
// Serves djport and djport2 alike; the message doesn't tell which of them changed.
void config::on_djport() { notify(serviceMessageCode::djServerRestart()); }
// One reload code covers the directory, the suffix and the MIME type of the images.
void config::on_vuimage() { notify(serviceMessageCode::vuImageReload()); }
// The code is built without the new gain, so whoever handles it has to get the number from the
// option.
void config::on_djreplaygain() { notify(serviceMessageCode::djReplayGainAdjust()); }
void config::on_capturereplaygain() { notify(serviceMessageCode::captureReplayGainAdjust()); }
// A new port concerns the policy server alone, unlike a new policy file.
void config::on_flashpolicyserverport() { notify(serviceMessageCode::flashPolicyServerRestart()); }
void config::on_flashpolicyfile() {
    // The admin HTTP server serves the policy file too, so it restarts as well.
    notify(serviceMessageCode::flashPolicyServerRestart());
    // A second, separate message, queued after the one for the policy server.
    notify(serviceMessageCode::adminServerRestart());
}
// Backup and intro file have different codes, so a change of one doesn't ask for the other to be
// converted.
void config::on_serverbackupfile() { notify(serviceMessageCode::convertBackupFile()); }
void config::on_serverintrofile() { notify(serviceMessageCode::convertIntroFile()); }
