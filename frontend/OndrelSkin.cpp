/*
 * Maps a button's kind and tag to the reference holding its pictures, names those references, and
 * computes where a caption starts.
 */
#include "OndrelSkin.h"

const char* SkinRefName(ZVSkinRef ref)
{
    // The order must follow ZVSkinRef, since the reference is the index; a new reference without a
    // name here would yield a null pointer.
    static const char* const names[ZV_REF_COUNT] = {
        "ScrollRef(0)",     "ScrollRef(1)",    "GreenButtonRef",  "GreenButtonPlusRef",
        "RedButtonRef",     "Camera4Ref",      "Camera1Ref",      "MicrophoneOnRef",
        "MicrophoneOffRef", "LoudspeakerOnRef", "LoudspeakerOffRef",
    };
    return ref >= 0 && ref < ZV_REF_COUNT ? names[ref] : "?";
}

ZVSkinRef CSkinButton::Reference() const
{
    switch (m_kind) {
    case ZV_BTN_SCROLL0:
        return ZV_REF_SCROLL0;
    case ZV_BTN_SCROLL1:
        return ZV_REF_SCROLL1;
    case ZV_BTN_GREEN:
        return ZV_REF_GREEN;
    case ZV_BTN_GREEN_PLUS:
        return ZV_REF_GREEN_PLUS;
    case ZV_BTN_RED:
        return ZV_REF_RED;
    case ZV_BTN_CAMERA:
        // Only the exact text "1" selects the first picture; other tags, the empty one included,
        // select the second.
        return m_tag == "1" ? ZV_REF_CAMERA4 : ZV_REF_CAMERA1;
    case ZV_BTN_MICROPHONE:
        return m_tag == "1" ? ZV_REF_MICROPHONE_ON : ZV_REF_MICROPHONE_OFF;
    case ZV_BTN_LOUDSPEAKER:
        return m_tag == "1" ? ZV_REF_LOUDSPEAKER_ON : ZV_REF_LOUDSPEAKER_OFF;
    }
    return ZV_REF_GREEN;
}

// A caption of width 101 on a button of width 80 starts at x = -10, not -11.
ZVCaptionOrigin CaptionOrigin(int buttonWidth, int buttonHeight, int textWidth, int textHeight)
{
    // C++ division truncates toward zero, as the form runtime's integer division does.
    return {(buttonWidth - textWidth) / 2, (buttonHeight - textHeight) / 2};
}
