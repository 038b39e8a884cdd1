#include "zvguitest.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/window.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <unistd.h>

namespace ZVGuiTest {

void Settle(int rounds)
{
    for (int i = 0; i < rounds; i++) {
        bool busy = false;
        while (gtk_events_pending()) {
            gtk_main_iteration_do(FALSE);
            busy = true;
        }
        if (wxTheApp) {
            busy |= wxTheApp->HasPendingEvents();
            wxTheApp->ProcessPendingEvents();
            busy |= wxTheApp->ProcessIdle();
        }
        if (!busy && i >= 2)
            break;
    }
}

void RunLoopFor(int ms)
{
    // Dispatches rather than Run and Exit: a handler may run this again inside (as a modal
    // dialog's loop would), and an Exit meant for the outer loop must not end the inner one.
    wxGUIEventLoop loop;
    wxEventLoopActivator active(&loop);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        loop.DispatchTimeout((unsigned long)left.count());
        if (wxTheApp) {
            wxTheApp->ProcessPendingEvents();
            wxTheApp->ProcessIdle();
        }
    }
}

uint32_t Shot::At(int x, int y) const
{
    if (x < 0 || y < 0 || x >= width || y >= height)
        return 0xFF000000;
    return pixels[(size_t)y * (size_t)width + (size_t)x];
}

size_t Shot::ColourCount(int x, int y, int w, int h) const
{
    std::set<uint32_t> seen;
    for (int j = y; j < y + h && j < height; j++)
        for (int i = x; i < x + w && i < width; i++)
            seen.insert(At(i, j));
    return seen.size();
}

double Shot::Share(uint32_t rgb, int x, int y, int w, int h) const
{
    size_t all = 0, same = 0;
    for (int j = y; j < y + h && j < height; j++)
        for (int i = x; i < x + w && i < width; i++) {
            all++;
            same += At(i, j) == rgb;
        }
    return all ? (double)same / (double)all : 0.0;
}

Shot Take(wxWindow* window, const std::string& name)
{
    Shot shot;
    GtkWidget* widget = window ? window->GetHandle() : nullptr;
    if (!widget)
        return shot;
    // A window shown a moment ago is mapped once the X server answers, which Settle alone does
    // not wait for; drawn before, a frame comes out black.
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    for (int i = 0; i < 400; i++) {
        Settle();
        GdkWindow* gw = gtk_widget_get_window(top);
        if (gtk_widget_get_mapped(top) && gw && gdk_window_is_viewable(gw)) {
            gdk_display_sync(gtk_widget_get_display(top));
            Settle();
            break;
        }
        g_usleep(5000);
    }
    if (!gtk_widget_get_realized(widget))
        return shot;
    // A change just made (text cleared, focus moved) may leave a size allocation for the frame
    // clock's next layout pass, which no pending event announces; drawn before it, the widget
    // draws nothing. The toplevel's resize check runs that allocation now.
    if (GTK_IS_CONTAINER(top))
        gtk_container_check_resize(GTK_CONTAINER(top));
    int w = gtk_widget_get_allocated_width(widget);
    int h = gtk_widget_get_allocated_height(widget);
    if (w <= 0 || h <= 0)
        return shot;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_t* cr = cairo_create(surface);
    gtk_widget_draw(widget, cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    shot.width = w;
    shot.height = h;
    shot.pixels.resize((size_t)w * (size_t)h);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < h; y++) {
        const uint32_t* row = reinterpret_cast<const uint32_t*>(data + (size_t)y * (size_t)stride);
        for (int x = 0; x < w; x++)
            shot.pixels[(size_t)y * (size_t)w + (size_t)x] = row[x] & 0xFFFFFF;
    }
    std::string path = TempDir() + "/" + name + ".png";
    if (cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS)
        shot.path = path;
    cairo_surface_destroy(surface);
    return shot;
}

namespace {
std::string g_dir;
std::string g_forTest;
}  // namespace

void TestEnded(bool passed)
{
    if (passed && !g_dir.empty() && !getenv("ZV_KEEP_SHOTS")) {
        std::error_code ec;
        std::filesystem::remove_all(g_dir, ec);
    } else if (!g_dir.empty()) {
        fprintf(stderr, "shots kept in %s\n", g_dir.c_str());
    }
    g_dir.clear();
    g_forTest.clear();
}

std::string TempDir()
{
    std::string& dir = g_dir;
    std::string& forTest = g_forTest;
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string test = info ? std::string(info->test_suite_name()) + "." + info->name() : "none";
    if (dir.empty() || forTest != test) {
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zvgui-XXXXXX";
        if (mkdtemp(pattern.data()))
            dir = pattern;
        else
            dir = tmp && *tmp ? tmp : "/tmp";
        forTest = test;
    }
    return dir;
}

}  // namespace ZVGuiTest
