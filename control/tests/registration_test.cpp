// Registration, unregistration and the class factories of the module, in this process (the
// registered library is then this test program).
#include <gtest/gtest.h>

#include <string>

#include "QuorvelApp.h"
#include "QuorvelExports.h"
#include "QuorvelIds.h"
#include "QuorvelReg.h"
#include "control_test_util.h"
#include "zvclassfactory.h"
#include "zvcomreg.h"
#include "zvdispatch.h"

namespace {

// A registration failing at the first write to a key whose path begins with prefix.
std::string FailInsertsUnder(const std::string& prefix)
{
    // SQLite's substr counts from 1, so this compares the first prefix.size() characters of the
    // new key, 15 of them for Classes\TypeLib. The prefix enters the SQL text unescaped and must
    // hold no single quote. RAISE(ABORT) undoes just the failing statement, so taking back earlier
    // writes is left to the code under test.
    return "CREATE TRIGGER injected BEFORE INSERT ON reg_values WHEN substr(NEW.key, 1, " +
           std::to_string(prefix.size()) + ") = '" + prefix + "' BEGIN SELECT RAISE(ABORT, 'injected'); END;";
}

// The dump of a store with no entries left. Dumps are compared as whole text, so the newline
// counts too.
const char* const kEmptyStore = "[]\n";

class Registration : public ZVTempRegistry {};

TEST_F(Registration, RegisteringTwiceLeavesOneSetWithTheIdentity)
{
    ASSERT_EQ(DllRegisterServer(), S_OK);
    const std::string once = ZVDumpStore(path);
    // Comparing whole dumps catches a duplicated entry or a value changed by the second pass, not
    // only a missing one.
    ASSERT_EQ(DllRegisterServer(), S_OK);
    EXPECT_EQ(ZVDumpStore(path), once);

    CZVRegStore store;
    ASSERT_TRUE(store.Open(path));
    ZVClassEntry ctrl;
    ASSERT_TRUE(ZVRegReadClass(store, CLSID_QuorvelCtrl, &ctrl));
    EXPECT_EQ(ctrl.progId, "QUORVEL.QuorvelCtrl.1");
    EXPECT_EQ(ctrl.typeName, "Quorvel Control");
    EXPECT_EQ(ctrl.library, QuorvelModulePath());
    // A relative path could still equal QuorvelModulePath() above, so the leading slash is checked
    // on its own.
    EXPECT_EQ(ctrl.library[0], '/');
    EXPECT_EQ(ctrl.threadingModel, "Apartment");
    EXPECT_TRUE(ctrl.hasMiscStatus);
    EXPECT_EQ(ctrl.miscStatus, 0x20191u);
    EXPECT_EQ(ctrl.typeLib, LIBID_QUORVELLib);
    EXPECT_EQ(ctrl.typeLibVersion, "1.0");
    EXPECT_EQ(ctrl.toolboxBitmap, 1u);
    for (REFCATID cat : {CATID_SafeForScripting, CATID_SafeForInitializing})
        EXPECT_TRUE(store.KeyExists(ZVRegClassKey(CLSID_QuorvelCtrl) + "\\Implemented Categories\\" +
                                    ZVGuidToString(cat)));
    // The lookup in the other direction, from program name to class id. The second lookup
    // overwrites found, so each result is compared before the next call.
    CLSID found{};
    ASSERT_TRUE(ZVRegFindProgId(store, "QUORVEL.QuorvelCtrl.1", &found));
    EXPECT_EQ(found, CLSID_QuorvelCtrl);
    ASSERT_TRUE(ZVRegFindProgId(store, "QUORVEL.QuorvelPropPage.1", &found));
    EXPECT_EQ(found, CLSID_QuorvelPropPage);
    ZVClassEntry page;
    ASSERT_TRUE(ZVRegReadClass(store, CLSID_QuorvelPropPage, &page));
    EXPECT_EQ(page.typeName, "Quorvel Property Page");
    EXPECT_EQ(page.library, ctrl.library);

    const std::string lib = ZVRegTypeLibKey(LIBID_QUORVELLib, "1.0");
    std::string text;
    DWORD locale = 0;
    EXPECT_TRUE(store.GetString(lib, "", &text));
    EXPECT_EQ(text, "QUORVELLib");
    EXPECT_TRUE(store.GetNumber(lib, "Locale", &locale));
    EXPECT_EQ(locale, 1033u);
    EXPECT_TRUE(store.GetString(lib, "HelpFile", &text));
    EXPECT_EQ(text, "QUORVEL.HLP");
    EXPECT_TRUE(store.GetString(ZVRegInterfaceKey(DIID__DQuorvel), "", &text));
    EXPECT_EQ(text, "_DQuorvel");
    EXPECT_TRUE(store.GetString(ZVRegInterfaceKey(DIID__DQuorvelEvents), "", &text));
    EXPECT_EQ(text, "_DQuorvelEvents");
    // The value is named after the locale in hexadecimal: 0x409 is 4 * 256 + 9 = 1033, the number
    // the type library stores as Locale.
    EXPECT_TRUE(store.GetString(ZVRegCategoryKey(CATID_SafeForScripting), "409", &text));
    EXPECT_EQ(text, "Controls that are safely scriptable");
    EXPECT_TRUE(store.GetString(ZVRegCategoryKey(CATID_SafeForInitializing), "409", &text));
    EXPECT_EQ(text, "Controls safely initializable from persistent data");
}

TEST_F(Registration, FailingStepLeavesTheStoreAsItWas)
{
    // Each row breaks another part of the registration. A failure in the type library or interface
    // keys must be reported as SELFREG_E_TYPELIB, one in the class or category keys as
    // SELFREG_E_CLASS.
    struct Case {
        const char* what;
        const char* prefix;
        HRESULT hr;
    } cases[] = {
        {"type library", "Classes\\TypeLib", SELFREG_E_TYPELIB},
        {"interfaces", "Classes\\Interface", SELFREG_E_TYPELIB},
        {"control class", "Classes\\QUORVEL.QuorvelCtrl.1", SELFREG_E_CLASS},
        {"property page class", "Classes\\QUORVEL.QuorvelPropPage.1", SELFREG_E_CLASS},
        {"categories", "Classes\\Component Categories", SELFREG_E_CLASS},
    };
    for (const Case& c : cases) {
        // Fresh store with a setting of another program in it, which must survive.
        unlink(path.c_str());
        // SQLite keeps these side files beside a database in WAL mode. They must go with the main
        // file, because a left-over log belongs to the deleted database. The trigger of the
        // previous row goes with the main file too.
        unlink((path + "-wal").c_str());
        unlink((path + "-shm").c_str());
        {
            // The block ends this store object before the dump is taken and the trigger is added.
            CZVRegStore store;
            ASSERT_TRUE(store.Open(path));
            ASSERT_TRUE(store.SetString("Software\\Ostrellnet\\Brevant", "UserName", "alice"));
        }
        const std::string before = ZVDumpStore(path);
        // The trigger lives in the database file, so it also acts on a connection opened later by
        // DllRegisterServer. It is added after the dump and after the foreign setting is written.
        ASSERT_TRUE(ZVInjectTrigger(path, FailInsertsUnder(c.prefix))) << c.what;
        EXPECT_EQ(DllRegisterServer(), c.hr) << c.what;
        EXPECT_EQ(ZVDumpStore(path), before) << c.what;
    }
}

TEST_F(Registration, FailedReRegistrationKeepsTheEarlierOne)
{
    ASSERT_EQ(DllRegisterServer(), S_OK);
    const std::string registered = ZVDumpStore(path);
    // The failure needs the second registration to insert rows for keys that already exist, since
    // plain updates would not fire a BEFORE INSERT trigger.
    ASSERT_TRUE(ZVInjectTrigger(path, FailInsertsUnder("Classes\\Component Categories")));
    // The value is that of SELFREG_E_CLASS, the same result the categories row gives above, here
    // written out as the number a host receives.
    EXPECT_EQ(DllRegisterServer(), (HRESULT)0x80040201);
    EXPECT_EQ(ZVDumpStore(path), registered);
}

TEST_F(Registration, UnregisterLeavesNothingOfOursAndKeepsOthers)
{
    EXPECT_EQ(DllUnregisterServer(), S_OK);  // nothing registered yet
    ASSERT_EQ(DllRegisterServer(), S_OK);
    ASSERT_EQ(DllUnregisterServer(), S_OK);
    EXPECT_EQ(ZVDumpStore(path), kEmptyStore);

    // A category that another registered control implements stays with it.
    const CLSID other = {0x0BADF00D, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    // Registered again because the unregistration above emptied the store.
    ASSERT_EQ(DllRegisterServer(), S_OK);
    {
        CZVRegStore store;
        ASSERT_TRUE(store.Open(path));
        ZVClassEntry e;
        e.clsid = other;
        e.progId = "Other.Control.1";
        e.library = "/opt/other/libother.so";
        ASSERT_TRUE(ZVRegWriteClass(store, e));
        // The other control joins one category of the two. After our unregistration that category
        // must remain, while the one nobody else implements must go.
        ASSERT_EQ(AddControlToCategory(store, other, CATID_SafeForScripting), S_OK);
    }
    ASSERT_EQ(DllUnregisterServer(), S_OK);
    CZVRegStore store;
    ASSERT_TRUE(store.Open(path));
    EXPECT_TRUE(store.KeyExists(ZVRegCategoryKey(CATID_SafeForScripting)));
    EXPECT_FALSE(store.KeyExists(ZVRegCategoryKey(CATID_SafeForInitializing)));
    EXPECT_FALSE(store.KeyExists(ZVRegClassKey(CLSID_QuorvelCtrl)));
    EXPECT_FALSE(store.KeyExists("Classes\\QUORVEL.QuorvelCtrl.1"));
    EXPECT_FALSE(store.KeyExists("Classes\\TypeLib"));
    EXPECT_TRUE(store.KeyExists(ZVRegClassKey(other)));
}

TEST_F(Registration, FailedUnregistrationKeepsTheRegistration)
{
    ASSERT_EQ(DllRegisterServer(), S_OK);
    const std::string registered = ZVDumpStore(path);
    // The key is compared for equality, so deleting a subkey of the property page class does not
    // trip the trigger; the row of the class key itself does. Whatever was deleted before it has
    // to come back.
    ASSERT_TRUE(ZVInjectTrigger(path, "CREATE TRIGGER injected BEFORE DELETE ON reg_values WHEN OLD.key = '" +
                                          ZVRegClassKey(CLSID_QuorvelPropPage) +
                                          "' BEGIN SELECT RAISE(ABORT, 'injected'); END;"));
    EXPECT_EQ(DllUnregisterServer(), SELFREG_E_CLASS);
    EXPECT_EQ(ZVDumpStore(path), registered);
}

TEST_F(Registration, StoreThatCannotBeOpenedFailsAtTheFirstStep)
{
    // SQLite cannot open a directory as a database. Both calls then report the type library code,
    // which is the result of their first step.
    setenv("QUORVEL_REGISTRY", folder.c_str(), 1);  // a folder, not a file
    EXPECT_EQ(DllRegisterServer(), SELFREG_E_TYPELIB);
    EXPECT_EQ(DllUnregisterServer(), SELFREG_E_TYPELIB);
}

TEST_F(Registration, CategoryDescriptionIsCutTo127Characters)
{
    CZVRegStore store;
    ASSERT_TRUE(store.Open(path));
    const CATID cat = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    // 200 characters go in and the first 127 must come out; the call still succeeds, so the cut is
    // not an error.
    const std::string text(200, 'c');
    ASSERT_EQ(RegisterComponentCategory(store, cat, text.c_str()), S_OK);
    std::string stored;
    ASSERT_TRUE(store.GetString(ZVRegCategoryKey(cat), "409", &stored));
    EXPECT_EQ(stored, text.substr(0, 127));
    EXPECT_EQ(RegisterComponentCategory(store, cat, nullptr), E_INVALIDARG);
    ASSERT_EQ(AddControlToCategory(store, CLSID_QuorvelCtrl, cat), S_OK);
    ASSERT_EQ(RemoveControlFromCategory(store, CLSID_QuorvelCtrl, cat), S_OK);
    // The category was the last one below this key, so removing it must take the emptied parent
    // key away as well.
    EXPECT_FALSE(store.KeyExists(ZVRegClassKey(CLSID_QuorvelCtrl) + "\\Implemented Categories"));
}

TEST(ClassObjects, FactoriesCreateObjectsAndHoldTheModule)
{
    // A non-null start value shows that a failing call really clears the pointer.
    void* out = (void*)0x1;
    const CLSID unknown = {0x1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(DllGetClassObject(unknown, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(DllGetClassObject(CLSID_QuorvelCtrl, IID_IClassFactory, nullptr), E_POINTER);
    EXPECT_EQ(DllGetClassObject(CLSID_QuorvelCtrl, IID_IDispatch, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    // The refused requests above must not leave a count on the module.
    EXPECT_EQ(DllCanUnloadNow(), S_OK);

    // Each pass must give back all it takes, because the next one again starts from a module that
    // can be unloaded.
    for (REFCLSID clsid : {CLSID_QuorvelCtrl, CLSID_QuorvelPropPage}) {
        IClassFactory* factory = nullptr;
        ASSERT_EQ(DllGetClassObject(clsid, IID_IClassFactory, (void**)&factory), S_OK);
        EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // a host holds the factory

        // Any non-null outer object asks for aggregation, and the factory is simply one at hand.
        IUnknown* outer = factory;
        out = (void*)0x1;
        EXPECT_EQ(factory->CreateInstance(outer, IID_IUnknown, &out), CLASS_E_NOAGGREGATION);
        EXPECT_EQ(out, nullptr);

        IUnknown* object = nullptr;
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, (void**)&object), S_OK);
        // The lock is taken before the factory is released, so the module stays held by something
        // other than the factory from here on.
        ASSERT_EQ(factory->LockServer(TRUE), S_OK);
        factory->Release();
        EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // the object and the lock
        IUnknown* same = nullptr;
        // COM identity: asking an object for IUnknown must give the same pointer, and the extra
        // reference is returned at once.
        ASSERT_EQ(object->QueryInterface(IID_IUnknown, (void**)&same), S_OK);
        EXPECT_EQ(same, object);
        same->Release();
        // The control is reached late bound; the page has no dispatch interface.
        out = (void*)0x1;
        bool isCtrl = clsid == CLSID_QuorvelCtrl;
        EXPECT_EQ(object->QueryInterface(IID_IDispatch, &out), isCtrl ? S_OK : E_NOINTERFACE);
        EXPECT_EQ(out != nullptr, isCtrl);
        if (out)
            static_cast<IUnknown*>(out)->Release();
        // A count of zero proves that the references handed out above were all returned, which
        // leaves the lock as the only hold.
        EXPECT_EQ(object->Release(), 0u);
        EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // the lock alone

        // The lock belongs to the module, not to the factory that took it, so a newly fetched
        // factory can drop it.
        ASSERT_EQ(DllGetClassObject(clsid, IID_IUnknown, (void**)&factory), S_OK);
        EXPECT_EQ(factory->LockServer(FALSE), S_OK);
        factory->Release();
        EXPECT_EQ(DllCanUnloadNow(), S_OK);
    }
}

// Stands in for an engine and does nothing at exit, since the test itself reports the stop.
class CNoEngine final : public CQuorvelRunningEngine {
public:
    void StopEngineAtExit() override {}
};

TEST(ClassObjects, RunningEngineHoldsTheModule)
{
    CNoEngine engine;
    CQuorvelApp::Get().EngineStarted(&engine);
    CQuorvelApp::Get().EngineStarted(&engine);  // counted once
    EXPECT_EQ(CQuorvelApp::Get().RunningEngineCount(), 1);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    // One stop must be enough after two starts, and it comes before the local engine object goes
    // out of scope.
    CQuorvelApp::Get().EngineStopped(&engine);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST(ClassObjects, HostExitingWithAnEngineRunningStopsItBeforeTheGlobalsGo)
{
    char tmpl[] = "/tmp/zvexitXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string folder = tmpl;
    // What happens at exit can be observed only from outside, so this program starts itself again
    // in host mode and its output is read after it has ended.
    ZVRunResult r = ZVRun({ZVSelfPath(), "--quorvel-host", "engine-at-exit"}, folder + "/output.txt");
    // The folder can go before the checks because the result already holds the output text.
    std::system(("rm -rf '" + folder + "'").c_str());
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("while running: 0x00000001"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("engine stopped; globals alive: 1"), std::string::npos) << r.output;
}

}  // namespace
