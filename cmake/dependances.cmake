# The libraries the engine links, gathered in one interface target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(fmt REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)

find_package(CURL REQUIRED)
# Naming the frames of thread stacks from the debug information (elfutils).
pkg_check_modules(LIBDW REQUIRED IMPORTED_TARGET libdw)

# What the shared helpers need (no image library).
add_library(vistrel_deps_communs INTERFACE)
target_link_libraries(vistrel_deps_communs INTERFACE
  nlohmann_json::nlohmann_json fmt::fmt ICU::uc ICU::i18n PkgConfig::PCRE2 CURL::libcurl
  PkgConfig::LIBDW Threads::Threads ${CMAKE_DL_LIBS})

add_library(vistrel_deps INTERFACE)
target_link_libraries(vistrel_deps INTERFACE vistrel_deps_communs yaml-cpp)

# mDNS browsing through the Avahi client (optional: without it the browse finds nothing).
pkg_check_modules(AVAHI IMPORTED_TARGET avahi-client)

# Video, images, HTTP client, XML, crypto: used by the camera, motor and output subsystems.
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavdevice libavformat libavcodec libavutil libswscale libswresample)
find_package(OpenCV 4 REQUIRED COMPONENTS core imgproc imgcodecs videoio highgui dnn freetype)
# OpenCV's own parallel framework, driven through its backend interface.
find_package(TBB REQUIRED)
find_package(pugixml REQUIRED)
find_package(OpenSSL REQUIRED)
target_link_libraries(vistrel_deps INTERFACE PkgConfig::FFMPEG ${OpenCV_LIBS} TBB::tbb CURL::libcurl pugixml::pugixml
  OpenSSL::SSL OpenSSL::Crypto)
target_include_directories(vistrel_deps SYSTEM INTERFACE ${OpenCV_INCLUDE_DIRS})

# HEIC reference photos.
pkg_check_modules(LIBHEIF REQUIRED IMPORTED_TARGET libheif)
target_link_libraries(vistrel_deps INTERFACE PkgConfig::LIBHEIF)

# The Mac's GPU counters come as Apple property lists (XML or binary).
pkg_check_modules(LIBPLIST REQUIRED IMPORTED_TARGET libplist-2.0)
target_link_libraries(vistrel_deps INTERFACE PkgConfig::LIBPLIST)

# Matrices and small solvers (face alignment).
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
target_link_libraries(vistrel_deps INTERFACE Eigen3::Eigen)

# Sound devices: PortAudio, and ALSA for its message hook.
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0 alsa)
target_link_libraries(vistrel_deps INTERFACE PkgConfig::PORTAUDIO)

# The sound model's archive, read in memory.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
target_link_libraries(vistrel_deps INTERFACE PkgConfig::LIBZIP)

# QR code of the phone's pairing link.
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
target_link_libraries(vistrel_deps INTERFACE PkgConfig::QRENCODE)

# Desktop credential store for camera addresses (optional: without it they go to a 0600 file).
pkg_check_modules(LIBSECRET IMPORTED_TARGET libsecret-1)
if(LIBSECRET_FOUND)
  target_link_libraries(vistrel_deps INTERFACE PkgConfig::LIBSECRET)
endif()

# Tensor models (LibTorch, CPU build in Debian): only vistrel/acceleration.cpp and the model code include it.
find_package(Torch REQUIRED)
target_link_libraries(vistrel_deps INTERFACE ${TORCH_LIBRARIES})
