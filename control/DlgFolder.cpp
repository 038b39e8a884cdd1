/*
 * Answers DoModal through one process-wide chooser pointer, and falls back to the module's own
 * chooser while none is set.
 */
#include "DlgFolder.h"

#include <atomic>

#include "DlgText.h"

namespace {

std::atomic<IQuorvelFolderChooser*> g_chooser{nullptr};

}  // namespace

IQuorvelFolderChooser* QuorvelSetFolderChooser(IQuorvelFolderChooser* chooser) { return g_chooser.exchange(chooser); }

CFolderDialog::CFolderDialog(const std::string& initialFolder, unsigned flags, void* owner)
    : m_initial(initialFolder), m_flags(flags | kStatusTextFlag), m_owner(owner)
{
}

int CFolderDialog::DoModal()
{
    // Cleared before asking, so a cancelled second run does not leave the earlier folder in
    // GetPath().
    m_path.clear();
    IQuorvelFolderChooser* chooser = g_chooser.load();
    if (!chooser)
        chooser = QuorvelDirDialogChooser();
    std::string path;
    if (!chooser || !chooser->ChooseFolder(m_owner, kTitle, m_initial, &path) || path.empty())
        return ZV_IDCANCEL;
    m_path = path;
    return ZV_IDOK;
}
