/*
 * Computes what a door's camera area shows, as a single view or a grid of four, and builds the
 * camera URLs. SetupCameras places the views from the design rectangles. RedrawCameraArea lays out
 * the dots for the current door and ends in LayoutCameras(0), while scrolling and dot clicks go
 * straight to LayoutCameras. That method turns a start position into titles, URLs and the lit dot,
 * and stores the position in the tag, from which the next scroll step starts.
 */
#include "OndrelCameras.h"

#include "OndrelUtf8.h"

namespace {

bool Unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::string PercentEncode(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The loop variable is unsigned because a byte from 0x80 up, held in a signed char, would give
    // a negative index into hex. "@" is 0x40 and becomes "%40"; a two-byte UTF-8 letter becomes
    // two such groups.
    for (unsigned char c : text) {
        if (Unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

std::string CameraUrlWithCredentials(const std::string& url, const std::string& user, const std::string& password)
{
    size_t sep = url.find("://");
    if (user.empty() || sep == std::string::npos)
        return url;
    return url.substr(0, sep + 3) + PercentEncode(user) + ":" + PercentEncode(password) + "@" + url.substr(sep + 3);
}

std::string CameraUrlForLog(const std::string& url)
{
    size_t sep = url.find("://");
    if (sep == std::string::npos)
        return url;
    size_t host = sep + 3;
    size_t end = url.find_first_of("/?#", host);
    size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < host)
        return url;
    return url.substr(0, host) + url.substr(at + 1);
}

// The pointer leads into the configuration's door table and is not owned here. An unset door
// function counts as door 0.
const ZVConfigList* CCameraArea::DoorCameras() const
{
    SHORT door = m_currentDoor ? m_currentDoor() : 0;
    if (door < 0 || door >= ZV_DOOR_RECORDS)
        return nullptr;
    return &m_config.Doors()[door].cameras;
}

int CCameraArea::CameraCount() const
{
    const ZVConfigList* list = DoorCameras();
    return list ? static_cast<int>(list->size()) : 0;
}

const ZVConfigEntry* CCameraArea::CameraAt(int pos) const
{
    const ZVConfigList* list = DoorCameras();
    if (!list || pos < 0 || pos >= static_cast<int>(list->size()))
        return nullptr;
    // The door's list holds only a reference to a camera; the configuration looks up the entry
    // itself. Callers must check for null.
    return m_config.FindCamera((*list)[pos]);
}

void CCameraArea::SetupCameras()
{
    ZVCameraAreaState& s = m_state;
    s.camera1.rect = s.designCamera1;
    s.camera4BG = {s.designCamera1.left, s.designCamera1.top, s.designCamera1.width,
                   s.designLabel.top + s.designLabel.height - s.designCamera1.top};
    s.camera4BGVisible = false;
    int t = s.designTitle.height;
    int w = s.camera4BG.width / 2;
    int H = s.camera4BG.height;
    // With H = 6000 and t = 300 each view is 2700 high: the top views span 300 to 3000 below their
    // titles, the bottom ones 3000 to 5700, and the bottom titles start at 5670.
    int h = H / 2 - t;
    const int lefts[ZV_GRID_VIEWS] = {0, w, 0, w};
    for (int i = 0; i < ZV_GRID_VIEWS; ++i) {
        bool top = i < 2;
        s.titles[i].rect = {lefts[i], top ? 0 : H - t - ZV_GRID_TITLE_GAP, w, t};
        s.grid[i].rect = {lefts[i], top ? t : H / 2, w, h};
    }
}

void CCameraArea::LayoutCameras(int start)
{
    ZVCameraAreaState& s = m_state;
    s.tag = std::to_string(start);
    auto url = [](const ZVConfigEntry& cam) {
        return CameraUrlWithCredentials(GetValueFromList(cam.items, "CameraURL"),
                                        GetValueFromList(cam.items, "CameraUsername"),
                                        GetValueFromList(cam.items, "CameraPassword"));
    };
    if (s.mode == "1") {
        const ZVConfigEntry* cam = CameraAt(start);
        if (!cam) {
            s.cameraLabel.clear();
            s.camera1.url.clear();
            m_lastSingleSet = false;
        } else {
            s.cameraLabel = Utf8ToUnicode(GetValueFromList(cam->items, "CameraName"));
            // The URL is written only when the name differs from the last one shown, or after an
            // empty position has cleared m_lastSingleSet; otherwise the view keeps the URL it has.
            if (!m_lastSingleSet || s.cameraLabel != m_lastSingleName) {
                m_lastSingleName = s.cameraLabel;
                m_lastSingleSet = true;
                s.camera1.url = url(*cam);
            }
        }
    } else {
        for (int i = 0; i < ZV_GRID_VIEWS; ++i) {
            // Positions past the end of the list give null, so a last page with fewer than four
            // cameras hides the remaining titles and empties their URLs.
            const ZVConfigEntry* cam = CameraAt(start + i);
            s.grid[i].visible = true;
            if (!cam) {
                s.titles[i].visible = false;
                s.grid[i].url.clear();
            } else {
                s.titles[i].visible = true;
                s.titles[i].text = Utf8ToUnicode(GetValueFromList(cam->items, "CameraName"));
                s.grid[i].url = url(*cam);
            }
        }
    }
    int count = CameraCount();
    // The count is rounded up to whole pages: 5 cameras give (5 - 1) / 4 + 1 = 2 dots, and start 4
    // lights dot 1.
    int dotCount = s.mode == "1" ? count : (count > 0 ? (count - 1) / 4 + 1 : 0);
    int lit = s.mode == "1" ? start : (start >= 0 ? start / 4 : -1);
    s.litDot = lit >= 0 && lit < dotCount && lit < static_cast<int>(s.dots.size()) ? lit : -1;
}

void CCameraArea::Camera_Click()
{
    ZVCameraAreaState& s = m_state;
    if (s.mode == "4") {
        s.mode = "1";
        s.camera1.visible = true;
        s.camera4BGVisible = false;
    } else {
        s.mode = "4";
        s.camera1.visible = false;
        s.camera4BGVisible = true;
    }
    // The mode has to be switched before this call, because the redraw takes the number of dots
    // and the views to fill from it. It also goes back to position 0.
    RedrawCameraArea();
}

void CCameraArea::ScrollButton_Click(int index)
{
    int start = 0;
    try {
        // stoi throws on text that is no number or is out of range; scrolling then starts from 0.
        start = std::stoi(m_state.tag);
    } catch (const std::exception&) {
        start = 0;
    }
    int step = m_state.mode == "4" ? 4 : 1;
    int count = CameraCount();
    if (index == 1) {
        start += step;
        // Past the last camera the scroll wraps to the first: with 6 cameras the grid goes from 0
        // to 4, then 8 turns into 0.
        if (start >= count)
            start = 0;
    } else {
        start -= step;
        if (start < 0)
            start = count > 0 ? count - 1 : 0;
    }
    LayoutCameras(start);
}

void CCameraArea::Dots_Click(int index)
{
    LayoutCameras(m_state.mode == "1" ? index : index * 4);
}

void CCameraArea::RedrawCameraArea()
{
    ZVCameraAreaState& s = m_state;
    // The dots only grow in number, so all are hidden first; otherwise a door with fewer pages
    // would still show those of the door before.
    s.dotVisible.assign(s.dots.size(), false);
    const ZVConfigList* list = DoorCameras();
    if (!list)
        return;
    int count = static_cast<int>(list->size());
    // A door with cameras after one without brings the single view back.
    if (s.mode == "1")
        s.camera1.visible = count > 0;
    if (count > 1) {
        s.dotsBackgroundVisible = true;
        s.cameraButtonVisible = true;
        int n = s.mode == "1" ? count : (count - 1) / 4 + 1;
        if (static_cast<int>(s.dots.size()) < n) {
            s.dots.resize(n);
            s.dotVisible.resize(n, false);
        }
        int pitch = 2 * s.dotWidth;
        // The gap between dots is one dot wide and none follows the last: 3 dots of 120 have a
        // pitch of 240 and a row of 600, which in a background 1000 wide starts 200 in.
        int row = n * pitch - s.dotWidth;
        int left = s.dotsBackground.left + (s.dotsBackground.width - row) / 2;
        int top = s.dotsBackground.top + (s.dotsBackground.height - s.dotHeight) / 2;
        for (int k = 0; k < n; ++k) {
            s.dots[k] = {left + k * pitch, top, s.dotWidth, s.dotHeight};
            s.dotVisible[k] = true;
        }
    } else {
        s.dotsBackgroundVisible = false;
        s.cameraButtonVisible = false;
    }
    // This comes last because LayoutCameras lights a dot only if it already exists in dots.
    LayoutCameras(0);
}
