// Captures what is written to descriptor 2 while an object lives: the crash
// path writes its messages with write(2), not through stdio's stderr.
#ifndef OSTREL_FUZZ_STDERRCAPTURE_H
#define OSTREL_FUZZ_STDERRCAPTURE_H

#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

class StandardErrorCapture
{
public:
    // keep false: the messages are thrown away.
    explicit StandardErrorCapture(bool keep)
    {
        m_saved = dup(STDERR_FILENO);
        int target = -1;
        if (keep) {
            // A pipe big enough for every message of one input.
            if (pipe2(m_pipe, O_CLOEXEC) != 0)
                abort();
            fcntl(m_pipe[1], F_SETPIPE_SZ, 1 << 20);
            fcntl(m_pipe[0], F_SETFL, O_NONBLOCK);
            target = m_pipe[1];
        } else {
            target = open("/dev/null", O_WRONLY | O_CLOEXEC);
        }
        if (m_saved < 0 || target < 0 || dup2(target, STDERR_FILENO) < 0)
            abort();
        if (!keep)
            close(target);
    }
    ~StandardErrorCapture() { restore(); }
    StandardErrorCapture(const StandardErrorCapture &) = delete;
    StandardErrorCapture &operator=(const StandardErrorCapture &) = delete;

    // Ends the capture and returns what was written.
    std::string finish()
    {
        restore();
        std::string text;
        if (m_pipe[0] >= 0) {
            char buffer[65536];
            ssize_t n;
            while ((n = read(m_pipe[0], buffer, sizeof(buffer))) > 0)
                text.append(buffer, size_t(n));
            close(m_pipe[0]);
            close(m_pipe[1]);
            m_pipe[0] = m_pipe[1] = -1;
        }
        return text;
    }

private:
    void restore()
    {
        if (m_saved >= 0) {
            dup2(m_saved, STDERR_FILENO);
            close(m_saved);
            m_saved = -1;
        }
    }

    int m_saved = -1;
    int m_pipe[2] = {-1, -1};
};

#endif
