// The three input rings of a run: the bytes of the DJ on air, the bytes of the
// relayed station and the sound card's 16-bit PCM. Other threads (the DJ protocols,
// the relay, the capture thread) write them; the live decoders only read them. The
// application service makes them before the decode thread starts and deletes them
// after it has ended; outside a run they are null.
#pragma once

#include <cstdint>

#include "foundation/buffers.h"

// Every input ring holds 1 MiB.
constexpr uint32_t kInputRingBytes = 1048576;

extern lockedRingBuffer *gDjStreamBuffer;
extern lockedRingBuffer *gRelayStreamBuffer;
extern lockedRingBuffer *gCaptureBuffer;

// Makes the three rings (DJ, capture, relay, in that order); rings already made are
// replaced.
void createInputRings();
// Deletes them (DJ, capture, relay) and sets the pointers back to null.
void deleteInputRings();
