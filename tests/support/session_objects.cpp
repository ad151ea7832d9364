#include "session_objects.h"

#include "platform/names.h"

#include <cstring>
#include <dirent.h>
#include <sys/wait.h>

std::vector<std::string> SessionObjectsLeft() {
    std::vector<std::string> out;
    const char *prefix = ShmPrefix();
    if (DIR *d = opendir("/dev/shm")) {
        while (dirent *e = readdir(d))
            if (std::strncmp(e->d_name, prefix, std::strlen(prefix)) == 0) out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

int WaitChild(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
