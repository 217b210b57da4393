// Runs one fixed sequence of private-profile reads and writes in a folder and
// prints every result. Built for Linux and for Windows; the two outputs and
// the files left behind must be identical.
#include "port/port.h"

#include <cstdio>
#include <string>

using namespace kiro::port;

namespace {

std::wstring g_dir;

std::wstring PathOf(const wchar_t *name)
{
    return g_dir + L"/" + name;
}

std::string Show(const wchar_t *s, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        unsigned c = static_cast<unsigned>(s[i]);
        char buf[16];
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            std::snprintf(buf, sizeof buf, "\\u%04X", c);
            out += buf;
        }
    }
    return out;
}

void Seed(const wchar_t *name, const char *text)
{
    std::string t = text;
    WriteWholeFile(PathOf(name), t.data(), t.size());
}

void Get(const wchar_t *file, const wchar_t *section, const wchar_t *key, const wchar_t *def, DWORD size)
{
    wchar_t buf[64];
    for (auto &c : buf)
        c = L'#';
    DWORD n = ProfileGetString(section, key, def, buf, size, PathOf(file).c_str());
    std::printf("get [%s] %s def=%s size=%u -> %u \"%s\"\n", section ? Show(section, wcslen(section)).c_str() : "(null)",
                key ? Show(key, wcslen(key)).c_str() : "(null)", def ? Show(def, wcslen(def)).c_str() : "(null)",
                static_cast<unsigned>(size), static_cast<unsigned>(n), Show(buf, n).c_str());
}

void Int(const wchar_t *file, const wchar_t *section, const wchar_t *key, int def)
{
    DWORD v = ProfileGetInt(section, key, def, PathOf(file).c_str());
    std::printf("int [%s] %s def=%d -> %u\n", Show(section, wcslen(section)).c_str(), Show(key, wcslen(key)).c_str(),
                def, static_cast<unsigned>(v));
}

void Put(const wchar_t *file, const wchar_t *section, const wchar_t *key, const wchar_t *value)
{
    BOOL ok = ProfileWriteString(section, key, value, PathOf(file).c_str());
    std::printf("put [%s] %s = %s -> %d\n", section ? Show(section, wcslen(section)).c_str() : "(null)",
                key ? Show(key, wcslen(key)).c_str() : "(null)", value ? Show(value, wcslen(value)).c_str() : "(null)",
                ok ? 1 : 0);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: profile_probe DIR\n");
        return 2;
    }
    g_dir = Widen(argv[1]);

    Seed(L"a.ini",
         "top=before any section\r\n"
         "; a comment line\r\n"
         "\r\n"
         "[Main]\r\n"
         "  Name = Value with spaces  \r\n"
         "Empty=\r\n"
         "NoEquals\r\n"
         "Quoted=\"in quotes\"\r\n"
         "Single='single'\r\n"
         "Half=\"open only\r\n"
         "Mixed=\"mixed'\r\n"
         "Lone=\"\r\n"
         "Int1=  12abc\r\n"
         "Int2=-5\r\n"
         "Int3=0x1F\r\n"
         "Int4=0b101\r\n"
         "Int5=0o17\r\n"
         "Int6=abc\r\n"
         "Int7=4294967297\r\n"
         "Int8=+7\r\n"
         "Int9=\"42\"\r\n"
         "=nameless\r\n"
         "=nameless2\r\n"
         "\r\n"
         "[ Spaced ]\r\n"
         "k=spaced section\r\n"
         "[main]\r\n"
         "Second=in the duplicate section\r\n"
         "Name=duplicate name\r\n"
         "[Broken\r\n"
         "after=broken header\r\n"
         "[Last]\n"
         "unix=line ends\n");

    const wchar_t *a = L"a.ini";
    Get(a, L"Main", L"Name", L"d", 64);
    Get(a, L"MAIN", L"name", L"d", 64);
    Get(a, L" Main ", L" Name ", L"d", 64);
    Get(a, L"Main", L"Empty", L"d", 64);
    Get(a, L"Main", L"NoEquals", L"d", 64);
    Get(a, L"Main", L"Absent", L"default", 64);
    Get(a, L"Main", L"Absent", L"trailing   ", 64);
    Get(a, L"Main", L"Absent", L"  leading", 64);
    Get(a, L"Main", L"Absent", L"\"quoted default\"", 64);
    Get(a, L"Main", L"Absent", nullptr, 64);
    Get(a, L"Main", L"", L"d", 64);
    Get(a, L"Main", L"Quoted", L"d", 64);
    Get(a, L"Main", L"Quoted", L"d", 10);
    Get(a, L"Main", L"Quoted", L"d", 11);
    Get(a, L"Main", L"Quoted", L"d", 4);
    Get(a, L"Main", L"Single", L"d", 64);
    Get(a, L"Main", L"Half", L"d", 64);
    Get(a, L"Main", L"Mixed", L"d", 64);
    Get(a, L"Main", L"Lone", L"d", 64);
    Get(a, L"Main", L"Name", L"d", 1);
    Get(a, L"Main", L"Name", L"d", 2);
    Get(a, L"Main", L"Name", L"d", 5);
    Get(a, L"Main", L"Second", L"d", 64);
    Get(a, L"main", L"Second", L"d", 64);
    Get(a, L"Spaced", L"k", L"d", 64);
    Get(a, L" Spaced ", L"k", L"d", 64);
    Get(a, L"Main", L"top", L"d", 64);
    Get(a, L"Broken", L"after", L"d", 64);
    Get(a, L"Main", L"[Broken", L"d", 64);
    Get(a, L"Main", L"after", L"d", 64);
    Get(a, L"Last", L"unix", L"d", 64);
    Get(a, L"Main", L"; a comment line", L"d", 64);
    Get(a, L"Nowhere", L"Name", L"d", 64);
    for (const wchar_t *k : {L"Int1", L"Int2", L"Int3", L"Int4", L"Int5", L"Int6", L"Int7", L"Int8", L"Int9",
                             L"Empty", L"Absent", L"Name"})
        Int(a, L"Main", k, 99);

    Put(a, L"Main", L"NAME", L"changed");
    Put(a, L"Main", L"NewKey", L"   leading spaces kept?");
    Put(a, L"main", L"Second", L"changed in duplicate?");
    Put(a, L"Fresh", L"k1", L"v1");
    Put(a, L"  Fresh  ", L"k2", L"v2");
    Put(a, L"Main", L"Int2", L"-5");
    Put(a, L"Main", L"NoEquals", L"now has a value");
    Put(a, L"Main", L"Int9", nullptr);
    Put(a, L"Spaced", L"k", L"x");
    Put(a, L"Last", nullptr, nullptr);
    Put(a, L"Main", L"Trailing", L"value   ");
    Get(a, L"Main", L"Trailing", L"d", 64);
    Get(a, L"Main", L"NewKey", L"d", 64);
    Get(a, L"Main", L"Second", L"d", 64);

    // A file that does not exist yet.
    const wchar_t *b = L"b.ini";
    Get(b, L"S", L"k", L"absent file", 64);
    Int(b, L"S", L"k", 7);
    Put(b, L"MP_FEATURES", L"MFiSerialNumber", L"000000000002");
    Put(b, L"MP_SETTING", L"BinFile", L"image.bin");
    Put(b, L"MP_FEATURES", L"MFiVID", L"5A17");

    // An empty file.
    Seed(L"c.ini", "");
    Put(L"c.ini", L"S", L"k", L"v");

    // A file with a UTF-8 byte-order mark.
    Seed(L"d.ini", "\xEF\xBB\xBF[S]\r\nk=v\r\n");
    Get(L"d.ini", L"S", L"k", L"d", 64);
    Put(L"d.ini", L"S", L"k2", L"v2");

    // A file in a folder that does not exist.
    Put(L"missing/e.ini", L"S", L"k", L"v");
    Get(L"missing/e.ini", L"S", L"k", L"d", 64);
    return 0;
}
