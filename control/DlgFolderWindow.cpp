// The module's own folder chooser: GTK's folder chooser through wxDirDialog.
#include <wx/app.h>
#include <wx/dirdlg.h>

#include "DlgFolder.h"

namespace {

class CDirDialogChooser : public IQuorvelFolderChooser {
public:
    bool ChooseFolder(void* owner, const std::string& title, const std::string& initial, std::string* path) override
    {
        if (!wxTheApp)
            return false;
        // Title and folder go in as UTF-8 and the choice comes back as UTF-8, so callers need no
        // wx string type.
        wxDirDialog dialog(static_cast<wxWindow*>(owner), wxString::FromUTF8(title.c_str()),
                           wxString::FromUTF8(initial.c_str()), wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
        if (dialog.ShowModal() != wxID_OK)
            return false;
        *path = dialog.GetPath().utf8_string();
        return true;
    }
};

}  // namespace

IQuorvelFolderChooser* QuorvelDirDialogChooser()
{
    // Built at the first call and kept until the program ends; callers get a pointer they must not
    // delete.
    static CDirDialogChooser chooser;
    return &chooser;
}
