# The Debian package (cpack -G DEB, run by scripts/package.sh): what data/ and app/ install,
# under /usr. Depends come from the executable's libraries (dpkg-shlibdeps) plus the DNS-SD
# daemon the service needs, adduser for the service's account where systemd-sysusers is
# missing, and Ghostscript, which turns a grey job's vector document grey;
# the scheduler and the desktop's opener are recommended.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Velmora developers")
# The maintainer as data/CMakeLists.txt chose it (the packager's, or one that names no one).
set(CPACK_PACKAGE_CONTACT "${VELMORA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "share this computer's printers with iPhone, iPad and Mac")
# The synopsis is the summary above; this is the text below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Velmora makes the printers of a PC (its CUPS queues) and three virtual
printers (save into a folder, open on the PC, open with a program) usable
from iPhone, iPad and Mac over AirPrint: one IPP service on port 8868 and
one DNS-SD advertisement per shared printer. It runs with a window and a
tray icon, without a window as a systemd user service, or as a sandboxed
system service of its own account for machines without a desktop.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "avahi-daemon, ghostscript, adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cups, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The sign-in's PAM service file is the administrator's to change: a conffile.
file(WRITE ${CMAKE_BINARY_DIR}/debian-control/conffiles "/etc/pam.d/velmora\n")
# postinst makes the system service's account and enables nothing.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian-control/conffiles
  ${PROJECT_SOURCE_DIR}/data/postinst)
include(CPack)
