// Stands in for a downloaded program in the update tests: an executable of this machine that
// leaves "new" in the file "updater-started" of its current directory when it runs.
#include <cstdio>

int main()
{
    std::FILE* mark = std::fopen("updater-started", "w");
    if (!mark)
        return 1;
    std::fputs("new\n", mark);
    return std::fclose(mark) == 0 ? 0 : 1;
}
