// GStreamer and its plugins keep caches and state until the process ends. Their stacks end in
// GLib's allocator under the fast unwinder (the libraries have no frame pointers), so GLib's
// allocations are left out of the leak check, in the camera test programs only.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libglib-2.0.so\nleak:libgstreamer-1.0.so\nleak:libgstbase-1.0.so\nleak:libgstsoup.so\n"
           "leak:libgstrtspserver-1.0.so\nleak:libgstrtsp-1.0.so\nleak:libopenh264.so\n";
}
