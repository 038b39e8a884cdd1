// The skinned buttons of the main window: each shows one picture of a hidden reference, the
// pressed picture while a mouse button is down on it and the normal one otherwise. Buttons with two
// states choose their reference by the state text in their tag; the call buttons keep their
// caption there.
#pragma once
#include <string>

#include "zvtypes.h"

enum ZVSkinButtonKind {
    ZV_BTN_SCROLL0,
    ZV_BTN_SCROLL1,
    ZV_BTN_GREEN,
    ZV_BTN_GREEN_PLUS,
    ZV_BTN_RED,
    ZV_BTN_CAMERA,  // its tag holds the camera view mode
    ZV_BTN_MICROPHONE,
    ZV_BTN_LOUDSPEAKER,
};

// The hidden references that hold the pictures.
enum ZVSkinRef {
    ZV_REF_SCROLL0,
    ZV_REF_SCROLL1,
    ZV_REF_GREEN,
    ZV_REF_GREEN_PLUS,
    ZV_REF_RED,
    ZV_REF_CAMERA4,
    ZV_REF_CAMERA1,
    ZV_REF_MICROPHONE_ON,
    ZV_REF_MICROPHONE_OFF,
    ZV_REF_LOUDSPEAKER_ON,
    ZV_REF_LOUDSPEAKER_OFF,
    ZV_REF_COUNT,
};

const char* SkinRefName(ZVSkinRef ref);

struct ZVSkinPicture {
    ZVSkinRef ref;
    bool down;  // the reference's pressed picture
    bool operator==(const ZVSkinPicture&) const = default;
};

class CSkinButton {
public:
    explicit CSkinButton(ZVSkinButtonKind kind, const std::string& tag = std::string()) : m_kind(kind), m_tag(tag)
    {
        MouseUp();
    }

    ZVSkinButtonKind Kind() const { return m_kind; }
    const std::string& Tag() const { return m_tag; }
    // The picture does not change until the next mouse event: a click handler that changes the
    // state calls MouseUp afterwards.
    void SetTag(const std::string& tag) { m_tag = tag; }

    // The reference the button's state chooses now.
    ZVSkinRef Reference() const;
    // Any mouse button.
    void MouseDown() { m_picture = {Reference(), true}; }
    void MouseUp() { m_picture = {Reference(), false}; }
    ZVSkinPicture Picture() const { return m_picture; }

private:
    ZVSkinButtonKind m_kind;
    std::string m_tag;
    ZVSkinPicture m_picture{ZV_REF_GREEN, false};
};

// Where a caption of textWidth × textHeight starts on a button: centred by integer halves, which
// may be negative for a caption wider than the button (the button's edges cut it).
struct ZVCaptionOrigin {
    int x;
    int y;
};
ZVCaptionOrigin CaptionOrigin(int buttonWidth, int buttonHeight, int textWidth, int textHeight);
