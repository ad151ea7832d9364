// Opening an engine's module, and the table of services it gets
// (pool_module.h).
#include "pool/pool_module.h"

#include "frame/trace.h"
#include "platform/memory_limit.h"

#include "korvane_version.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

std::string g_folder;   // set by a test program; else found from this code's own file


PoolModuleServices MakeServices() {
    PoolModuleServices s{};
    s.size = sizeof s;
    s.version = KORVANE_VERSION;
    s.traceVPrintf = TraceVPrintf;
    s.traceHasReader = TraceHasReader;
    s.traceShowsValues = TraceShowsValues;
    s.callVariablePool = CallVariablePool;
    s.freeInterpreterValue = FreeInterpreterValue;
    s.nextWord = NextWord;
    s.privateMemoryCanHold = PrivateMemoryCanHold;
#define KORVANE_SERVICE_FILL(name, result, parameters, arguments, real, wrapper) s.sys_##name = sys_##name;
    KV_SYSTEM_CALLS(KORVANE_SERVICE_FILL)
#undef KORVANE_SERVICE_FILL
    return s;
}

std::string FolderOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool IsFile(const std::string &path) {
    struct stat st{};
    return sys_stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The file that holds this code: the library, or the program it is built
// into (whose link map names no file: the kernel knows its path).
std::string OwnFile() {
    Dl_info self{};
    link_map *map = nullptr;
    if (!dladdr1(reinterpret_cast<void *>(&OpenEngineModule), &self, reinterpret_cast<void **>(&map),
                 RTLD_DL_LINKMAP))
        return "";
    if (map && map->l_name && map->l_name[0]) return map->l_name;
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
}

}  // namespace

const PoolModuleServices &LibraryServices() {
    static const PoolModuleServices services = MakeServices();
    return services;
}

void SetEngineModuleFolder(const char *folder) { g_folder = folder ? folder : ""; }

void *OpenEngineModule(const char *file, const char *symbol, const char *package, std::string *problem) {
    // Where this code lies: the library in Regina's add-on folder or in lib/,
    // or a program (korvane-pool) in bin/, whose installation keeps the
    // library's folder beside bin/.
    const std::string own = OwnFile();
    std::vector<std::string> folders;
    if (!g_folder.empty()) {
        folders.push_back(g_folder);
    } else if (!own.empty()) {
        const std::string here = FolderOf(own);
        folders.push_back(here);
        const bool program = own.size() < 3 || own.compare(own.size() - 3, 3, ".so") != 0;
        if (program) {
            const std::string prefix = FolderOf(here);
            folders.push_back(prefix + "/" KORVANE_ADDON_SUBDIR);
            folders.push_back(prefix + "/lib");
        }
    }
    for (const std::string &folder : folders) {
        const std::string path = folder + "/" + file;
        if (!IsFile(path)) continue;
        void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            const char *why = dlerror();
            *problem = "cannot be loaded from " + path + ": " + (why ? why : "unknown reason") +
                       " (reinstall the package " + package + ")";
            return nullptr;
        }
        void *entry = dlsym(module, symbol);
        if (!entry) {
            *problem = "in " + path + " is not a module of Korvane (reinstall the package " +
                       std::string(package) + ")";
            return nullptr;
        }
        // The module calls back into this code for as long as the process
        // runs: the library must stay loaded even if its host unloads it.
        if (!own.empty()) dlopen(own.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        return entry;
    }
    std::string where;
    for (const std::string &folder : folders) where += (where.empty() ? "" : " or ") + folder;
    *problem = std::string("is not installed: install the package ") + package + " (no " + file + " in " +
               (where.empty() ? std::string("the library's folder") : where) + ")";
    return nullptr;
}
