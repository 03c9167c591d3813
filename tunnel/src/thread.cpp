/*
 * Names the calling thread, cutting the name because pthread_setname_np refuses longer ones.
 */
#include "thread.hpp"

#include <pthread.h>

namespace tunnel::thread {

void name_thread(const std::string& name) {
    const std::string cut = name.substr(0, 15);
    (void)::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace tunnel::thread
