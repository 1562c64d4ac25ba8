# Where the bundle's two binaries lie and how they find the libraries copied beside them; apart
# from mac_bundle.cmake, which needs a Mac's tools, so that a test checks it on any system.
#
#   kesto-signer.app/Contents/MacOS/kesto-signer            the executable: the worker, no Qt
#   kesto-signer.app/Contents/Frameworks/kesto-signer-app.dylib
#                                                           the application it loads
#
# macdeployqt copies Qt and every other library outside the system into Contents/Frameworks. The
# build tree has the same layout, so that the tests run the bundle as it is installed.

# kesto_bundle_layout(EXECUTABLE LIBRARY): EXECUTABLE is the bundle's target (MACOSX_BUNDLE,
# output at the top of the build folder), LIBRARY the application's.
function(kesto_bundle_layout executable library)
    set_target_properties(${library} PROPERTIES
        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${executable}.app/Contents/Frameworks)
    # Installing replaces the build's run paths (Homebrew, the dependencies folder) with these.
    # Without one, Qt's frameworks, named @rpath/…, are not found once installed: macdeployqt
    # adds this path only to a binary whose run path it deletes, and the install left none.
    # Both binaries run in the executable's process, so the executable's folder anchors both.
    set_target_properties(${executable} ${library} PROPERTIES
        INSTALL_RPATH "@executable_path/../Frameworks")
endfunction()
