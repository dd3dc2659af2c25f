// Settings storage, form storage and protected passwords.
#include "platform/ini/formstorage.h"
#include "platform/ini/inistorage.h"
#include "platform/ini/protectedpassword.h"
#include "tests/support/testenv.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

using namespace orv::ini;

namespace {

// The process id and a static counter make each call's folder distinct, so tests never share key
// or ini files. The folder is made with mode 0700.
std::string freshDir() {
    static int n = 0;
    std::string d = orvtest::tempDir() + "/ini" + std::to_string(::getpid()) + "_" + std::to_string(n++);
    ::mkdir(d.c_str(), 0700);
    return d;
}

// The values of a connection dialog and of the main window, as plain fields.
struct Fields {
    // These defaults are what restore must leave in place when a key is missing or its value does
    // not parse.
    std::string server = "127.0.0.1", folder = "default", password = "qy";
    long long port = 3306;
    bool a = false, b = true, c = false, d = true;
};

// Registers each field under a Component.Property name, with a getter and setter over references
// into f, so f must outlive fs. The file keys use an underscore for the dot, e.g.
// source_port_Value.
void bind(TFormStorage& fs, Fields& f) {
    fs.addText("source_server.Text", [&] { return f.server; }, [&](const std::string& v) { f.server = v; });
    fs.addText("BackupFileNameEdit.Text", [&] { return f.folder; }, [&](const std::string& v) { f.folder = v; });
    fs.addPassword("source_password.Text", [&] { return f.password; }, [&](const std::string& v) { f.password = v; });
    fs.addInteger("source_port.Value", [&] { return f.port; }, [&](long long v) { f.port = v; });
    fs.addBoolean("a.Checked", [&] { return f.a; }, [&](bool v) { f.a = v; });
    fs.addBoolean("b.Checked", [&] { return f.b; }, [&](bool v) { f.b = v; });
    fs.addBoolean("c.Checked", [&] { return f.c; }, [&](bool v) { f.c = v; });
    fs.addBoolean("d.Checked", [&] { return f.d; }, [&](bool v) { f.d = v; });
}

}  // namespace

// The file has CRLF line ends, an upper-case key and mixed boolean spellings, as a Windows-written
// copy would.
TEST(IniStorage, WindowsWrittenFileReadsBackAndSaveProtectsPasswords) {
    std::string dir = freshDir();
    std::string file = dir + "/OrvTransferData.ini";
    orvtest::writeFile(file,
                       "[start_f]\r\nBackupFileNameEdit_Text=C:\\temp\\\r\nFormVersion=0\r\n"
                       "[connect_f]\r\nsource_server_Text=10.0.0.5\r\nSOURCE_PASSWORD_TEXT=s3cr\xe0\xb8\x97t\"x\r\n"
                       "source_port_Value=3307\r\na_Checked=TRUE\r\nb_Checked=N\r\nc_Checked=YES\r\nd_Checked=0\r\n"
                       "FormVersion=0\r\n");
    TIniStorage storage(file);
    TPasswordProtector protector(dir + "/key");
    Fields f, g;
    TFormStorage start(storage, "start_f", &protector), conn(storage, "connect_f", &protector);
    TFormStorage start2(storage, "start_f", &protector), conn2(storage, "connect_f", &protector);
    bind(start, f);
    bind(conn, f);
    // restore returns the list of problems; an empty list means every stored value parsed.
    EXPECT_TRUE(start.restore().empty());
    EXPECT_TRUE(conn.restore().empty());
    EXPECT_EQ(f.folder, "C:\\temp\\");
    // The size 8 shows the trailing backslash is kept and the CR is stripped.
    EXPECT_EQ(f.folder.size(), 8u);
    EXPECT_EQ(f.server, "10.0.0.5");
    // The upper-case key matched source_password.Text, and the unprotected password was taken
    // exactly as stored.
    EXPECT_EQ(f.password, "s3cr\xe0\xb8\x97t\"x");
    EXPECT_EQ(f.port, 3307);
    // TRUE and YES read as true, while N and 0 read as false.
    EXPECT_TRUE(f.a);
    EXPECT_FALSE(f.b);
    EXPECT_TRUE(f.c);
    EXPECT_FALSE(f.d);

    // The password is now written sealed behind the marker, so "s3cr" disappears. Booleans are
    // rewritten as TRUE or FALSE, and the start_f section stays as it was.
    conn.save();
    std::string text = orvtest::readFile(file);
    EXPECT_EQ(text.find("s3cr"), std::string::npos) << text;
    EXPECT_NE(text.find("C:\\temp\\"), std::string::npos);  // the other section kept, raw
    EXPECT_NE(text.find(std::string(kProtectedMarker)), std::string::npos);
    EXPECT_NE(text.find("a_Checked=TRUE"), std::string::npos);
    EXPECT_NE(text.find("d_Checked=FALSE"), std::string::npos);

    struct stat st{};
    ASSERT_EQ(::stat((dir + "/key").c_str(), &st), 0);
    // The key file is created readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second storage (the next program run) opens the protected value.
    TIniStorage again(file);
    TPasswordProtector protector2(dir + "/key");
    TFormStorage conn3(again, "connect_f", &protector2);
    bind(conn3, g);
    EXPECT_TRUE(conn3.restore().empty());
    EXPECT_EQ(g.password, "s3cr\xe0\xb8\x97t\"x");
    EXPECT_EQ(g.port, 3307);
}

TEST(IniStorage, ProtectedValueThatDoesNotOpenGivesEmptyField) {
    std::string dir = freshDir();
    TPasswordProtector p(dir + "/key");
    std::string sealed = p.protect("hunter2");
    ASSERT_TRUE(TPasswordProtector::isProtected(sealed));
    EXPECT_EQ(p.unprotect(sealed), std::optional<std::string>("hunter2"));
    // Two seals of the same text differ, so equal passwords do not show up as equal entries.
    EXPECT_NE(p.protect("hunter2"), sealed);  // fresh nonce each time

    std::string tampered = sealed;
    // Flipping one character near the end of the sealed text must make unprotect fail.
    char& c = tampered[tampered.size() - 5];
    c = c == 'A' ? 'B' : 'A';
    TPasswordProtector other(freshDir() + "/key");
    other.protect("x");  // another user's key
    struct Case {
        std::string stored;
        TPasswordProtector* with;
    } cases[] = {{tampered, &p},
                 {std::string(kProtectedMarker) + "!!notbase64", &p},
                 {std::string(kProtectedMarker), &p},
                 {sealed, &other}};
    // Four cases are tried: a tampered seal, an unreadable body, a bare marker and another key.
    // Each one unprotects to nullopt, and restore leaves the password empty rather than "qy"
    // without reporting a problem.
    for (auto& cs : cases) {
        EXPECT_EQ(cs.with->unprotect(cs.stored), std::nullopt) << cs.stored;
        std::string file = dir + "/t.ini";
        orvtest::writeFile(file, "[connect_f]\nsource_password_Text=" + cs.stored + "\n");
        TIniStorage storage(file);
        TFormStorage fs(storage, "connect_f", cs.with);
        Fields f;
        bind(fs, f);
        EXPECT_TRUE(fs.restore().empty());
        EXPECT_EQ(f.password, "") << cs.stored;
    }
    // A key file readable by others is refused, not used.
    std::string loose = freshDir() + "/key";
    TPasswordProtector lp(loose);
    std::string s = lp.protect("x");
    ::chmod(loose.c_str(), 0644);
    TPasswordProtector lp2(loose);
    EXPECT_EQ(lp2.unprotect(s), std::nullopt);
    EXPECT_THROW(lp2.protect("y"), TProtectError);
}

TEST(IniStorage, BadValuesKeepDefaultsAndAreReported) {
    std::string dir = freshDir();
    std::string file = dir + "/OrvTransferData.ini";
    orvtest::writeFile(file, "[connect_f]\nsource_port_Value=33o6\na_Checked=maybe\nsource_server_Text=db1\n");
    TIniStorage storage(file);
    TFormStorage fs(storage, "connect_f");
    Fields f;
    bind(fs, f);
    auto problems = fs.restore();
    // "33o6" is no integer and "maybe" no boolean, so both are reported in registration order,
    // naming the key and the raw text. Their defaults are kept while the valid server value is
    // still read.
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[0].key, "source_port_Value");
    EXPECT_NE(problems[0].message.find("33o6"), std::string::npos);
    EXPECT_EQ(problems[1].key, "a_Checked");
    EXPECT_EQ(f.port, 3306);
    EXPECT_FALSE(f.a);
    EXPECT_EQ(f.server, "db1");
}

// Neither the file nor its folders exist, so restore keeps every default. save must create the
// path, write FormVersion=0 and store the password sealed, never as "=qy".
TEST(IniStorage, MissingFileThenFirstSaveWritesSectionWithFormVersion) {
    std::string dir = freshDir() + "/sub/OrvTransferData";
    std::string file = dir + "/OrvTransferData.ini";
    TIniStorage storage(file);
    TPasswordProtector p(dir + "/key");
    TFormStorage fs(storage, "connect_f", &p);
    Fields f;
    bind(fs, f);
    EXPECT_TRUE(fs.restore().empty());
    EXPECT_EQ(f.server, "127.0.0.1");
    fs.save();
    TIniStorage back(file);
    EXPECT_EQ(back.readString("connect_f", "FormVersion"), std::optional<std::string>("0"));
    // Section and key lookups ignore case.
    EXPECT_EQ(back.readString("CONNECT_F", "source_port_value"), std::optional<std::string>("3306"));
    EXPECT_EQ(orvtest::readFile(file).find("=qy"), std::string::npos);
}

TEST(IniStorage, KilledSaveLeavesTheOldFileWhole) {
    std::string dir = freshDir();
    std::string file = dir + "/OrvTransferData.ini";
    std::string before = "[start_f]\nBackupFileNameEdit_Text=C:\\temp\\\nFormVersion=0\n";
    orvtest::writeFile(file, before);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        TIniStorage s(file);
        // 2000 keys of 100 bytes make the save large, so it is killed mid-write.
        for (int i = 0; i < 2000; ++i) s.writeString("start_f", "k" + std::to_string(i), std::string(100, 'x'));
        // The hook runs inside save and kills the child with SIGKILL, so no destructor or cleanup
        // can finish the write.
        TIniStorage::setSaveInterruptHookForTests([](const std::string&) { ::kill(::getpid(), SIGKILL); });
        s.save();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    // The file must still match the old text byte for byte.
    EXPECT_EQ(orvtest::readFile(file), before);
    TIniStorage s(file);
    EXPECT_EQ(s.readString("start_f", "BackupFileNameEdit_Text"), std::optional<std::string>("C:\\temp\\"));
}
