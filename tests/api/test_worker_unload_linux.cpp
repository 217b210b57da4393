// A host that unloads the library while a background worker whose wait ran
// out still runs in it: the worker must not find its code unmapped.
#include "KiroSDK.h"
#include "KiroSDKEx.h"
#include "common/TestFiles.h"
#include "common/TestSupport.h"
#include "sim/SimFault.h"
#include "sim/SimHost.h"
#include "sim/SimPersona.h"
#include "sim/SimServer.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

TEST(WorkerUnload, DlcloseAfterATimedOutQueryKeepsTheWorkersCode)
{
    auto host = std::make_shared<kiro::sim::CSimHost>();
    kiro::sim::SimPersona p;
    ASSERT_TRUE(kiro::sim::BuiltinPersona("flash-b", p));
    p.instanceId = "UNLOAD-" + std::to_string(getpid());
    auto camera = host->AddCamera(p);
    ASSERT_TRUE(camera);
    kiro::sim::CSimServer server(host);
    std::string err;
    ASSERT_TRUE(server.Start("unix:/tmp/kiro-unload-" + std::to_string(getpid()) + ".sock", err)) << err;

    // A copy of the library is an object of its own, which this test can
    // unload while the one it links stays.
    WCHAR lib[1024] = {};
    ASSERT_TRUE(TIVEX_ExGetLibraryPath(lib, 1024));
    kirotest::TempDir dir;
    std::string libPath;
    for (const WCHAR *c = lib; *c; ++c)
        libPath += static_cast<char>(*c);
    const std::string copy = dir.Narrow("libKiroSDK-copy.so");
    std::filesystem::copy_file(libPath, copy);

    int toParent[2], toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("KIRO_SIM", server.Endpoint().c_str(), 1);
        void *h = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h)
            _exit(10);
        auto enumDevs = reinterpret_cast<BOOL (*)()>(dlsym(h, "TIVEX_EnumDevs"));
        auto query = reinterpret_cast<BOOL (*)()>(dlsym(h, "TIVEX_QueryExtRom"));
        auto freeDevs = reinterpret_cast<BOOL (*)()>(dlsym(h, "TIVEX_FreeDevs"));
        if (!enumDevs || !query || !freeDevs || !enumDevs())
            _exit(11);
        char c = 1;
        if (write(toParent[1], &c, 1) != 1 || read(toChild[0], &c, 1) != 1)
            _exit(12);
        // Every request now takes 1.5 s: the query's wait runs out.
        const BOOL queried = query();
        freeDevs();
        dlclose(h);
        sleep(4);  // the worker's next request returns meanwhile
        _exit(queried ? 13 : 0);
    }
    char c = 0;
    ASSERT_EQ(read(toParent[0], &c, 1), 1);
    kiro::sim::SimFaultPlan slow;
    ASSERT_TRUE(kiro::sim::ParseFaultPlan("hang,ms=1500,nth=1,count=0", slow, err)) << err;
    camera->SetFaults(slow);
    ASSERT_EQ(write(toChild[1], &c, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    camera->SetFaults({});
    server.Stop();
    ASSERT_FALSE(WIFSIGNALED(status)) << "signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]})
        close(fd);
}

}  // namespace
