// The phone panel's pictures, drawn in code: the background, each button's up, down and disabled
// images, the line buttons' idle, current and busy images and the two icons. Sizes come from the
// panel's layout; colours are fixed, so that shots of the panel can be checked pixel by pixel.
#pragma once
#include <wx/bitmap.h>

// The background's colour where nothing is drawn over it (the sliders' brush has the same).
constexpr unsigned long kSIPPhoneBackgroundRGB = 0x85B2EB;  // RGB(133, 178, 235)
// The display area behind the status line, the dial box and the line-status text.
constexpr unsigned long kSIPPhoneScreenRGB = 0xD6E5F7;  // RGB(214, 229, 247)
constexpr int kSIPPhoneWidth = 187;
constexpr int kSIPPhoneHeight = 300;

enum SIPPhoneImageKind { SIPPHONE_IMAGE_UP = 0, SIPPHONE_IMAGE_DOWN = 1, SIPPHONE_IMAGE_DISABLED = 2 };

// The panel's background, 187 by 300 pixels.
wxBitmap SIPPhoneBackgroundImage();
// A button of the layout by its id (keys, call buttons, options, history, recording, voice mail,
// call features), of the given size.
wxBitmap SIPPhoneButtonImage(int id, SIPPhoneImageKind kind, const wxSize& size);
// Line button n in one of the line images (SIPPHONE_IMG_*), pressed or released.
wxBitmap SIPPhoneLineImage(int line, int image, bool pressed, const wxSize& size);
// The speaker or microphone icon (SIPPHONE_ID_SPEAKER_ICON, SIPPHONE_ID_MICROPHONE_ICON).
wxBitmap SIPPhoneIconImage(int id, const wxSize& size);
// The colour that fills the face of a button's up image (for checks of a shot).
unsigned long SIPPhoneButtonFaceRGB(int id);
unsigned long SIPPhoneLineFaceRGB(int image);
