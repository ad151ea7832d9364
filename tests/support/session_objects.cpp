/*
 * Lists what stands directly in the session's shared memory folder and reaps forked children; a
 * folder that cannot be opened counts as nothing left.
 */
#include "session_objects.h"

#include "platform/names.h"

#include <cstring>
#include <dirent.h>
#include <sys/wait.h>

std::vector<std::string> SessionObjectsLeft() {
    std::vector<std::string> out;
    const std::string folder = ShmPrefix();
    if (folder.empty()) return out;
    if (DIR *d = opendir(("/dev/shm/" + folder).c_str())) {
        while (dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                out.push_back(folder + "/" + e->d_name);
        closedir(d);
        // The folder itself goes with the last object.
        if (out.empty()) out.push_back(folder + "/");
    }
    return out;
}

int WaitChild(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    // Without options waitpid reports only ended children, so one that did not exit was signalled:
    // SIGKILL gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
