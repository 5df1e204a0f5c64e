#include "quellis/quellisd.hpp"

#include <cstdio>

namespace quellis {

int main(int, char **) {
    std::printf("%s\n", QUELLIS_VERSION);
    return 0;
}

} // namespace quellis
