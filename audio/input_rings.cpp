/*
 * Creates and deletes the three global input rings, all of one size. Creating deletes the old
 * rings first, so pointers copied earlier become invalid.
 */
#include "audio/input_rings.h"

lockedRingBuffer *gDjStreamBuffer = nullptr;
lockedRingBuffer *gRelayStreamBuffer = nullptr;
lockedRingBuffer *gCaptureBuffer = nullptr;

void createInputRings() {
    deleteInputRings();
    gDjStreamBuffer = new lockedRingBuffer(kInputRingBytes);
    gCaptureBuffer = new lockedRingBuffer(kInputRingBytes);
    gRelayStreamBuffer = new lockedRingBuffer(kInputRingBytes);
}

void deleteInputRings() {
    delete gDjStreamBuffer;
    // Null pointers let the function run twice.
    gDjStreamBuffer = nullptr;
    delete gCaptureBuffer;
    gCaptureBuffer = nullptr;
    delete gRelayStreamBuffer;
    gRelayStreamBuffer = nullptr;
}
