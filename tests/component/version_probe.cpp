// Prints the version text of its own executable, as the client reads it.
#include "f_commfun.h"

#include <cstdio>

int main()
{
    const QByteArray text = GetAppVersion().toUtf8();
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
    return 0;
}
