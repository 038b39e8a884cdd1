// The folder chooser of the recording-folder and options dialogs. CFolderDialog asks a chooser
// for a folder, starting at its initial folder; the chooser is a seam: the module's own shows a
// wxDirDialog, a test sets one that answers without a display.
#pragma once
#include <string>

class IQuorvelFolderChooser {
public:
    virtual ~IQuorvelFolderChooser() = default;
    // true with *path set when the user chose a folder that has a path; false on Cancel.
    virtual bool ChooseFolder(void* owner, const std::string& title, const std::string& initial,
                              std::string* path) = 0;
};

// The chooser every CFolderDialog uses from now on; null restores the module's own (the
// wxDirDialog, DlgFolderWindow.cpp). Returns the previous one (null for the module's own).
IQuorvelFolderChooser* QuorvelSetFolderChooser(IQuorvelFolderChooser* chooser);
// The module's own chooser: a wxDirDialog over owner (a wxWindow*, may be null); Cancel without
// a running wx application.
IQuorvelFolderChooser* QuorvelDirDialogChooser();

class CFolderDialog {
public:
    static constexpr const char* kTitle = "Current Selection";
    // The browse flag that asks for a status line; always added (the chooser shows the current
    // selection on its own).
    static constexpr unsigned kStatusTextFlag = 0x4;

    // owner is a wxWindow* or null.
    explicit CFolderDialog(const std::string& initialFolder, unsigned flags = 0, void* owner = nullptr);

    // ZV_IDOK with the chosen folder in GetPath(), else ZV_IDCANCEL (the path left empty).
    int DoModal();
    const std::string& GetPath() const { return m_path; }
    const std::string& InitialFolder() const { return m_initial; }
    unsigned Flags() const { return m_flags; }

private:
    std::string m_initial;
    unsigned m_flags;
    void* m_owner;
    std::string m_path;
};
