// Every option of the program, as lists that the configuration class expands into its
// value vectors, the accessors of the option table and the locked getters.
//
// Single-valued rows: SINGLE(key, getter, kind, default, scope, deferred, change callback)
//   getter is the name of the locked getter (the key, except for the keyword `public`).
// Indexed rows (one value per endpoint or list entry): MULTI(key, kind, default, scope,
//   deferred, change callback).
// kind names a traits type of optionKinds; default is an expression of its element type.
#pragma once

// A row's key is pasted into member names and also turned into the option's name: xfade gives
// m_xfade, xfade_assign and the table entry "xfade". That is why the key can be the keyword public
// while its getter column has to read _public. The default goes straight into code and never
// through the kind's parse, so no range rule checks it; keep it inside the kind's range by hand.
// The callback must name a member function of config, with noChange where nothing reacts. A new
// row needs its continuation backslash, and only the last row goes without one.
#define WAVEHUB_SINGLE_OPTIONS(SINGLE)                                                                   \
    SINGLE(adminpassword, adminpassword, text, installAdminPassword(), scopeGlobal, false, noChange)     \
    SINGLE(adminport, adminport, listenPort, 0, scopeGlobal, false, on_adminport)                           \
    SINGLE(adminuser, adminuser, text, "admin", scopeGlobal, false, noChange)                            \
    SINGLE(apidebug, apidebug, boolean, false, scopeGlobal, false, noChange)                             \
    SINGLE(applyreplaygain, applyreplaygain, boolean, false, scopeGlobal, false, noChange)               \
    SINGLE(archive, archive, text, "/export/home/crewhome/playlist/archived/", scopeGlobal, true,        \
           noChange)                                                                                     \
    SINGLE(autodumpsourcetime, autodumpsourcetime, nonNegative, 30, scopeGlobal, false, noChange)            \
    SINGLE(beacondebug, beacondebug, boolean, false, scopeGlobal, false, noChange)                       \
    SINGLE(beaconmetadatafudgefactor, beaconmetadatafudgefactor, real, 0.0, scopeGlobal, false,          \
           noChange)                                                                                     \
    SINGLE(calculatereplaygain, calculatereplaygain, boolean, false, scopeGlobal, true, noChange)        \
    SINGLE(calendardebug, calendardebug, boolean, false, scopeGlobal, false, noChange)                   \
    SINGLE(calendarfile, calendarfile, text, "calendar.xml", scopeGlobal, false, noChange)               \
    SINGLE(calendarrewrite, calendarrewrite, boolean, true, scopeGlobal, false, noChange)                \
    SINGLE(capture, capture, boolean, false, scopeList, true, noChange)                                  \
    SINGLE(capturechannels, capturechannels, nonNegative, 2, scopeGlobal, false, on_capture)                 \
    SINGLE(capturedebug, capturedebug, boolean, false, scopeGlobal, false, noChange)                     \
    SINGLE(capturedevice, capturedevice, text, "", scopeGlobal, false, on_capture)                       \
    SINGLE(captureinput, captureinput, text, "", scopeGlobal, false, on_capture)                         \
    SINGLE(capturereplaygain, capturereplaygain, real, 0.0, scopeGlobal, false, on_capturereplaygain)    \
    SINGLE(capturesamplerate, capturesamplerate, nonNegative, 44100, scopeGlobal, false, on_capture)         \
    SINGLE(configrewrite, configrewrite, boolean, false, scopeGlobal, false, noChange)                   \
    SINGLE(defaultreplaygain, defaultreplaygain, real, 0.0, scopeGlobal, false, noChange)                \
    SINGLE(displaymetadatapattern, displaymetadatapattern, text, "%R[ - ]%A[ - ]%N", scopeGlobal, false, \
           noChange)                                                                                     \
    SINGLE(djbroadcasts, djbroadcasts, text, "/home/station/uploads/recorded/", scopeGlobal, false,      \
           noChange)                                                                                     \
    SINGLE(djcapture, djcapture, boolean, true, scopeGlobal, false, noChange)                            \
    SINGLE(djcipher, djcipher, text, installSourcePassword(), scopeGlobal, false, noChange)              \
    SINGLE(djdebug, djdebug, boolean, false, scopeGlobal, false, noChange)                               \
    SINGLE(djfilepattern, djfilepattern, text, "_%Y_%m_%d_%H_%M_%S.", scopeGlobal, false, noChange)      \
    SINGLE(djport, djport, listenPort, 0, scopeGlobal, false, on_djport)                                    \
    SINGLE(djport2, djport2, listenPort, 0, scopeGlobal, false, on_djport)                                  \
    SINGLE(djreplaygain, djreplaygain, real, 0.0, scopeGlobal, false, on_djreplaygain)                   \
    SINGLE(enhancereplaygain, enhancereplaygain, real, 6.0, scopeGlobal, false, noChange)                \
    SINGLE(fileconverterdebug, fileconverterdebug, boolean, false, scopeGlobal, false, noChange)         \
    SINGLE(flashpolicyfile, flashpolicyfile, text, "crossdomain.xml", scopeGlobal, false,                \
           on_flashpolicyfile)                                                                           \
    SINGLE(flashpolicyserverdebug, flashpolicyserverdebug, boolean, false, scopeGlobal, false, noChange) \
    SINGLE(flashpolicyserverport, flashpolicyserverport, listenPort, 0, scopeGlobal, false,                 \
           on_flashpolicyserverport)                                                                     \
    SINGLE(gaindebug, gaindebug, boolean, false, scopeGlobal, false, noChange)                           \
    SINGLE(genre, genre, text, "N/A", scopeGlobal, true, noChange)                                       \
    SINGLE(icq, icq, text, "N/A", scopeGlobal, true, noChange)                                           \
    SINGLE(include, include, text, "", scopeGlobal, false, noChange)                                     \
    SINGLE(irc, irc, text, "N/A", scopeGlobal, true, noChange)                                           \
    SINGLE(log, log, boolean, true, scopeGlobal, true, noChange)                                         \
    SINGLE(logfile, logfile, text, "/tmp/wavehub.log", scopeGlobal, true, noChange)                      \
    SINGLE(metadatapattern, metadatapattern, text, "*/%N.*", scopeGlobal, false, noChange)               \
    SINGLE(mp3decdebug, mp3decdebug, boolean, false, scopeGlobal, false, noChange)                       \
    SINGLE(mp3encdebug, mp3encdebug, boolean, false, scopeGlobal, false, noChange)                       \
    SINGLE(playlistdebug, playlistdebug, boolean, false, scopeGlobal, false, noChange)                   \
    SINGLE(playlistfile, playlistfile, text, "", scopeList, true, noChange)                              \
    SINGLE(playlists, playlists, text, "/export/home/crewhome/playlist/", scopeGlobal, true, noChange)   \
    SINGLE(public, _public, integer, 0, scopeGlobal, true, noChange)                                     \
    SINGLE(quill, quill, text, "N/A", scopeGlobal, true, noChange)                                       \
    SINGLE(replaygaindontwrite, replaygaindontwrite, boolean, false, scopeGlobal, true, noChange)        \
    SINGLE(replaygainrunahead, replaygainrunahead, nonNegative, 2, scopeGlobal, true, noChange)              \
    SINGLE(replaygaintmpdir, replaygaintmpdir, text, "/tmp/", scopeGlobal, true, noChange)               \
    SINGLE(resamplerdebug, resamplerdebug, boolean, false, scopeGlobal, false, noChange)                 \
    SINGLE(rgcalcdebug, rgcalcdebug, boolean, false, scopeGlobal, false, noChange)                       \
    SINGLE(screenlog, screenlog, boolean, true, scopeGlobal, true, noChange)                             \
    SINGLE(serverbackupfile, serverbackupfile, text, "", scopeGlobal, false, on_serverbackupfile)        \
    SINGLE(serverintrofile, serverintrofile, text, "", scopeGlobal, false, on_serverintrofile)           \
    SINGLE(shuffle, shuffle, integer, 1, scopeGlobal, false, noChange)                                   \
    SINGLE(shuffledebug, shuffledebug, boolean, false, scopeGlobal, false, noChange)                     \
    SINGLE(sourceandendpointmanagerdebug, sourceandendpointmanagerdebug, boolean, false, scopeGlobal,    \
           false, noChange)                                                                              \
    SINGLE(sourcerelaydebug, sourcerelaydebug, boolean, false, scopeGlobal, false, noChange)             \
    SINGLE(streamtitle, streamtitle, text, "N/A", scopeGlobal, true, noChange)                           \
    SINGLE(streamurl, streamurl, text, "http://www.example.com/", scopeGlobal, true, noChange)           \
    SINGLE(timemultiplier, timemultiplier, integer, 1, scopeList, true, noChange)                        \
    SINGLE(usemetadata, usemetadata, boolean, true, scopeGlobal, false, noChange)                        \
    SINGLE(vespdebug, vespdebug, boolean, false, scopeGlobal, false, noChange)                           \
    SINGLE(vespmetadatafudgefactor, vespmetadatafudgefactor, real, 0.0, scopeGlobal, false, noChange)    \
    SINGLE(vuimagedirectory, vuimagedirectory, text, "", scopeGlobal, false, on_vuimage)                 \
    SINGLE(vuimagemimetype, vuimagemimetype, text, "image/png", scopeGlobal, false, on_vuimage)          \
    SINGLE(vuimagesuffix, vuimagesuffix, text, "png", scopeGlobal, false, on_vuimage)                    \
    SINGLE(xfade, xfade, crossfadeSeconds, 1, scopeGlobal, true, noChange)                                \
    SINGLE(xfadethreshold, xfadethreshold, nonNegativeReal, 10.0, scopeGlobal, false, noChange)

// These rows have no getter column. Each key keeps its own vector, which grows only when that key
// is given a value, so the counts of two keys can differ for the same endpoint. Storing bitrate at
// index 2 of an empty vector gives three elements, 96000 in the first two, while channels still
// counts 0 and answers 2 for each index. Code that walks endpoints therefore can't take one key's
// count as the length of another. The key djlogin is also named inside the indexed accessors,
// which track its given indexes, so renaming it means changing them too.
#define WAVEHUB_MULTI_OPTIONS(MULTI)                                                 \
    MULTI(aacformat, integer, 0, scopeEndpoint, true, noChange)                      \
    MULTI(bitrate, nonNegative, 96000, scopeEndpoint, true, noChange)                    \
    MULTI(channels, nonNegative, 2, scopeEndpoint, true, noChange)                       \
    MULTI(djlogin, text, "dj", scopeList, true, noChange)                            \
    MULTI(djpassword, text, installDjPassword(), scopeList, true, noChange)          \
    MULTI(djpriority, integer, 1, scopeList, true, noChange)                         \
    MULTI(encoder, text, "aacp", scopeEndpoint, true, noChange)                      \
    MULTI(endpointname, text, "", scopeEndpoint, true, noChange)                     \
    MULTI(mp3mode, integer, 0, scopeEndpoint, true, noChange)                        \
    MULTI(mp3quality, integer, 0, scopeEndpoint, true, noChange)                     \
    MULTI(outprotocol, protocol, 1, scopeEndpoint, true, noChange)                   \
    MULTI(password, text, installSourcePassword(), scopeEndpoint, true, noChange)    \
    MULTI(playlistfilename, text, "", scopeList, true, noChange)                     \
    MULTI(playlistfilepath, text, "", scopeList, true, noChange)                     \
    MULTI(samplerate, nonNegative, 44100, scopeEndpoint, true, noChange)                 \
    MULTI(serverip, text, "", scopeEndpoint, true, noChange)                         \
    MULTI(serverport, port, 8010, scopeEndpoint, true, noChange)                     \
    MULTI(vespauth, text, "", scopeEndpoint, true, noChange)                         \
    MULTI(vespnewmetadata, integer, 1, scopeEndpoint, true, noChange)                \
    MULTI(vespradiometadata, integer, 0, scopeEndpoint, true, noChange)              \
    MULTI(vespstreamid, integer, 1, scopeEndpoint, true, noChange)                   \
    MULTI(vespuserid, text, "", scopeEndpoint, true, noChange)
