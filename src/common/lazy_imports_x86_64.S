/* The functions the host imports from the libraries it binds on first call (common/lazy_library.h),
   one stub each. A stub jumps to the function once its address is known; before that it hands its
   import to the binder, which keeps every argument register (the integer ones, the vector ones and
   rax, which carries the vector count of a variadic call) around the lookup, so the function is
   entered exactly as if it had been called directly. A function missing from this list fails the
   link of the executable, which no longer links these libraries. */

#include <unicode/uvernum.h>

        .text

/* Entered from a stub with the stack as the caller left it (the return address on top) and r11
   pointing at the import. */
        .p2align 4
        .type velkor_lazy_bind_entry, @function
velkor_lazy_bind_entry:
        .cfi_startproc
        pushq %rbp
        .cfi_def_cfa_offset 16
        .cfi_offset %rbp, -16
        movq %rsp, %rbp
        .cfi_def_cfa_register %rbp
        pushq %rdi
        pushq %rsi
        pushq %rdx
        pushq %rcx
        pushq %r8
        pushq %r9
        pushq %rax
        pushq %r10
        /* rbp is 16-byte aligned (the call pushed 8, rbp 8 more) and eight registers keep it so. */
        subq $128, %rsp
        movdqa %xmm0, 0(%rsp)
        movdqa %xmm1, 16(%rsp)
        movdqa %xmm2, 32(%rsp)
        movdqa %xmm3, 48(%rsp)
        movdqa %xmm4, 64(%rsp)
        movdqa %xmm5, 80(%rsp)
        movdqa %xmm6, 96(%rsp)
        movdqa %xmm7, 112(%rsp)
        movq %r11, %rdi
        call velkor_lazy_bind@PLT
        movq %rax, %r11
        movdqa 0(%rsp), %xmm0
        movdqa 16(%rsp), %xmm1
        movdqa 32(%rsp), %xmm2
        movdqa 48(%rsp), %xmm3
        movdqa 64(%rsp), %xmm4
        movdqa 80(%rsp), %xmm5
        movdqa 96(%rsp), %xmm6
        movdqa 112(%rsp), %xmm7
        addq $128, %rsp
        popq %r10
        popq %rax
        popq %r9
        popq %r8
        popq %rcx
        popq %rdx
        popq %rsi
        popq %rdi
        popq %rbp
        .cfi_def_cfa %rsp, 8
        jmp *%r11
        .cfi_endproc
        .size velkor_lazy_bind_entry, . - velkor_lazy_bind_entry

/* One imported function: the address once bound, its name, its import record and the stub that
   takes its name, hidden so that no library binds to it instead of the real function. */
        .macro lazy_import library, name
        .section .bss.velkor_lazy.\name, "aw", @nobits
        .p2align 3
.Laddress_\name:
        .zero 8
        .section .rodata.velkor_lazy.\name, "a", @progbits
.Lname_\name:
        .asciz "\name"
        .section .data.rel.ro.velkor_lazy.\name, "aw", @progbits
        .p2align 3
.Limport_\name:
        .quad \library
        .quad .Lname_\name
        .quad .Laddress_\name
        .text
        .p2align 4
        .globl \name
        .hidden \name
        .type \name, @function
\name:
        .cfi_startproc
        movq .Laddress_\name(%rip), %r11
        testq %r11, %r11
        jz .Lbind_\name
        jmp *%r11
.Lbind_\name:
        leaq .Limport_\name(%rip), %r11
        jmp velkor_lazy_bind_entry
        .cfi_endproc
        .size \name, . - \name
        .endm

/* HTTP (libcurl) */
lazy_import velkor_lazy_curl, curl_easy_cleanup
lazy_import velkor_lazy_curl, curl_easy_getinfo
lazy_import velkor_lazy_curl, curl_easy_init
lazy_import velkor_lazy_curl, curl_easy_perform
lazy_import velkor_lazy_curl, curl_easy_reset
lazy_import velkor_lazy_curl, curl_easy_setopt
lazy_import velkor_lazy_curl, curl_easy_strerror
lazy_import velkor_lazy_curl, curl_free
lazy_import velkor_lazy_curl, curl_global_init
lazy_import velkor_lazy_curl, curl_share_cleanup
lazy_import velkor_lazy_curl, curl_share_init
lazy_import velkor_lazy_curl, curl_share_setopt
lazy_import velkor_lazy_curl, curl_share_strerror
lazy_import velkor_lazy_curl, curl_slist_append
lazy_import velkor_lazy_curl, curl_slist_free_all
lazy_import velkor_lazy_curl, curl_url
lazy_import velkor_lazy_curl, curl_url_cleanup
lazy_import velkor_lazy_curl, curl_url_dup
lazy_import velkor_lazy_curl, curl_url_get
lazy_import velkor_lazy_curl, curl_url_set
lazy_import velkor_lazy_curl, curl_url_strerror

/* the session bus (libdbus) */
lazy_import velkor_lazy_dbus, dbus_bus_register
lazy_import velkor_lazy_dbus, dbus_connection_close
lazy_import velkor_lazy_dbus, dbus_connection_open_private
lazy_import velkor_lazy_dbus, dbus_connection_send_with_reply_and_block
lazy_import velkor_lazy_dbus, dbus_connection_set_exit_on_disconnect
lazy_import velkor_lazy_dbus, dbus_connection_unref
lazy_import velkor_lazy_dbus, dbus_error_free
lazy_import velkor_lazy_dbus, dbus_error_init
lazy_import velkor_lazy_dbus, dbus_message_append_args
lazy_import velkor_lazy_dbus, dbus_message_new_method_call
lazy_import velkor_lazy_dbus, dbus_message_unref
lazy_import velkor_lazy_dbus, dbus_threads_init_default

/* Unicode (ICU): its functions carry the version of the ICU built against */
lazy_import velkor_lazy_icuuc, U_ICU_ENTRY_POINT_RENAME(u_charDirection)
lazy_import velkor_lazy_icuuc, U_ICU_ENTRY_POINT_RENAME(u_charType)
lazy_import velkor_lazy_icuuc, U_ICU_ENTRY_POINT_RENAME(u_hasBinaryProperty)
lazy_import velkor_lazy_icuuc, U_ICU_ENTRY_POINT_RENAME(ucasemap_close)
lazy_import velkor_lazy_icuuc, U_ICU_ENTRY_POINT_RENAME(ucasemap_open)
lazy_import velkor_lazy_icuuc, U_ICU_ENTRY_POINT_RENAME(ucasemap_utf8FoldCase)
lazy_import velkor_lazy_icuuc, U_ICU_ENTRY_POINT_RENAME(ucasemap_utf8ToLower)
lazy_import velkor_lazy_icuuc, U_ICU_ENTRY_POINT_RENAME(ucasemap_utf8ToUpper)
lazy_import velkor_lazy_icuuc, U_ICU_ENTRY_POINT_RENAME(uidna_close)
lazy_import velkor_lazy_icuuc, U_ICU_ENTRY_POINT_RENAME(uidna_nameToASCII_UTF8)
lazy_import velkor_lazy_icuuc, U_ICU_ENTRY_POINT_RENAME(uidna_nameToUnicodeUTF8)
lazy_import velkor_lazy_icuuc, U_ICU_ENTRY_POINT_RENAME(uidna_openUTS46)

/* GLib */
lazy_import velkor_lazy_glib, g_error_free
lazy_import velkor_lazy_glib, g_error_matches
lazy_import velkor_lazy_glib, g_get_monotonic_time
lazy_import velkor_lazy_glib, g_hash_table_unref
lazy_import velkor_lazy_glib, g_list_free_full
lazy_import velkor_lazy_glib, g_list_length
lazy_import velkor_lazy_glib, g_main_context_iteration
lazy_import velkor_lazy_glib, g_main_context_new
lazy_import velkor_lazy_glib, g_main_context_pop_thread_default
lazy_import velkor_lazy_glib, g_main_context_push_thread_default
lazy_import velkor_lazy_glib, g_source_attach
lazy_import velkor_lazy_glib, g_source_destroy
lazy_import velkor_lazy_glib, g_source_set_callback
lazy_import velkor_lazy_glib, g_source_unref
lazy_import velkor_lazy_glib, g_timeout_source_new

/* GObject */
lazy_import velkor_lazy_gobject, g_object_ref
lazy_import velkor_lazy_gobject, g_object_unref
lazy_import velkor_lazy_gobject, g_type_check_instance_cast

/* GIO */
lazy_import velkor_lazy_gio, g_async_result_get_type
lazy_import velkor_lazy_gio, g_bus_get
lazy_import velkor_lazy_gio, g_bus_get_finish
lazy_import velkor_lazy_gio, g_cancellable_cancel
lazy_import velkor_lazy_gio, g_cancellable_new
lazy_import velkor_lazy_gio, g_dbus_connection_is_closed
lazy_import velkor_lazy_gio, g_dbus_connection_set_exit_on_close
lazy_import velkor_lazy_gio, g_dbus_error_quark
lazy_import velkor_lazy_gio, g_dbus_error_strip_remote_error
lazy_import velkor_lazy_gio, g_dbus_proxy_get_object_path
lazy_import velkor_lazy_gio, g_dbus_proxy_get_type
lazy_import velkor_lazy_gio, g_io_error_quark

/* the secret service (libsecret) */
lazy_import velkor_lazy_secret, secret_attributes_build
lazy_import velkor_lazy_secret, secret_error_get_quark
lazy_import velkor_lazy_secret, secret_item_get_locked
lazy_import velkor_lazy_secret, secret_item_get_secret
lazy_import velkor_lazy_secret, secret_item_get_type
lazy_import velkor_lazy_secret, secret_service_clear
lazy_import velkor_lazy_secret, secret_service_clear_finish
lazy_import velkor_lazy_secret, secret_service_get_type
lazy_import velkor_lazy_secret, secret_service_open
lazy_import velkor_lazy_secret, secret_service_open_finish
lazy_import velkor_lazy_secret, secret_service_search
lazy_import velkor_lazy_secret, secret_service_search_finish
lazy_import velkor_lazy_secret, secret_service_store
lazy_import velkor_lazy_secret, secret_service_store_finish
lazy_import velkor_lazy_secret, secret_value_get
lazy_import velkor_lazy_secret, secret_value_new
lazy_import velkor_lazy_secret, secret_value_unref

/* signatures and hashes (libsodium) */
lazy_import velkor_lazy_sodium, crypto_generichash_blake2b_final
lazy_import velkor_lazy_sodium, crypto_generichash_blake2b_init
lazy_import velkor_lazy_sodium, crypto_generichash_blake2b_update
lazy_import velkor_lazy_sodium, crypto_hash_sha256
lazy_import velkor_lazy_sodium, crypto_sign_verify_detached
lazy_import velkor_lazy_sodium, randombytes_buf
lazy_import velkor_lazy_sodium, sodium_base642bin
lazy_import velkor_lazy_sodium, sodium_bin2base64
lazy_import velkor_lazy_sodium, sodium_init
lazy_import velkor_lazy_sodium, sodium_memzero

/* update packages (libarchive) */
lazy_import velkor_lazy_archive, archive_entry_filetype
lazy_import velkor_lazy_archive, archive_entry_hardlink
lazy_import velkor_lazy_archive, archive_entry_mode
lazy_import velkor_lazy_archive, archive_entry_pathname
lazy_import velkor_lazy_archive, archive_entry_perm
lazy_import velkor_lazy_archive, archive_entry_set_hardlink
lazy_import velkor_lazy_archive, archive_entry_set_pathname
lazy_import velkor_lazy_archive, archive_entry_set_perm
lazy_import velkor_lazy_archive, archive_entry_size
lazy_import velkor_lazy_archive, archive_entry_symlink
lazy_import velkor_lazy_archive, archive_errno
lazy_import velkor_lazy_archive, archive_error_string
lazy_import velkor_lazy_archive, archive_read_data_block
lazy_import velkor_lazy_archive, archive_read_free
lazy_import velkor_lazy_archive, archive_read_new
lazy_import velkor_lazy_archive, archive_read_next_header
lazy_import velkor_lazy_archive, archive_read_open_fd
lazy_import velkor_lazy_archive, archive_read_support_filter_gzip
lazy_import velkor_lazy_archive, archive_read_support_format_tar
lazy_import velkor_lazy_archive, archive_write_close
lazy_import velkor_lazy_archive, archive_write_data_block
lazy_import velkor_lazy_archive, archive_write_disk_new
lazy_import velkor_lazy_archive, archive_write_disk_set_options
lazy_import velkor_lazy_archive, archive_write_finish_entry
lazy_import velkor_lazy_archive, archive_write_free
lazy_import velkor_lazy_archive, archive_write_header

/* object hashes of contained git's check (libcrypto) */
lazy_import velkor_lazy_crypto, EVP_DigestFinal_ex
lazy_import velkor_lazy_crypto, EVP_DigestInit_ex
lazy_import velkor_lazy_crypto, EVP_DigestUpdate
lazy_import velkor_lazy_crypto, EVP_MD_CTX_free
lazy_import velkor_lazy_crypto, EVP_MD_CTX_new
lazy_import velkor_lazy_crypto, EVP_sha1
lazy_import velkor_lazy_crypto, EVP_sha256

/* office packages (libzip) */
lazy_import velkor_lazy_zip, zip_close
lazy_import velkor_lazy_zip, zip_discard
lazy_import velkor_lazy_zip, zip_error_fini
lazy_import velkor_lazy_zip, zip_error_init
lazy_import velkor_lazy_zip, zip_error_strerror
lazy_import velkor_lazy_zip, zip_file_add
lazy_import velkor_lazy_zip, zip_open_from_source
lazy_import velkor_lazy_zip, zip_set_file_compression
lazy_import velkor_lazy_zip, zip_source_buffer
lazy_import velkor_lazy_zip, zip_source_buffer_create
lazy_import velkor_lazy_zip, zip_source_close
lazy_import velkor_lazy_zip, zip_source_error
lazy_import velkor_lazy_zip, zip_source_free
lazy_import velkor_lazy_zip, zip_source_keep
lazy_import velkor_lazy_zip, zip_source_open
lazy_import velkor_lazy_zip, zip_source_read
lazy_import velkor_lazy_zip, zip_strerror

/* PNG captures (libpng) */
lazy_import velkor_lazy_png, png_image_free
lazy_import velkor_lazy_png, png_image_write_to_memory

/* JPEG captures (libturbojpeg) */
lazy_import velkor_lazy_turbojpeg, tjCompress2
lazy_import velkor_lazy_turbojpeg, tjDestroy
lazy_import velkor_lazy_turbojpeg, tjFree
lazy_import velkor_lazy_turbojpeg, tjGetErrorStr2
lazy_import velkor_lazy_turbojpeg, tjInitCompress

/* Xlib */
lazy_import velkor_lazy_x11, XChangeKeyboardMapping
lazy_import velkor_lazy_x11, XCheckIfEvent
lazy_import velkor_lazy_x11, XCloseDisplay
lazy_import velkor_lazy_x11, XDisplayKeycodes
lazy_import velkor_lazy_x11, XFlush
lazy_import velkor_lazy_x11, XFree
lazy_import velkor_lazy_x11, XFreeStringList
lazy_import velkor_lazy_x11, XGetClassHint
lazy_import velkor_lazy_x11, XGetErrorText
lazy_import velkor_lazy_x11, XGetGeometry
lazy_import velkor_lazy_x11, XGetImage
lazy_import velkor_lazy_x11, XGetInputFocus
lazy_import velkor_lazy_x11, XGetKeyboardMapping
lazy_import velkor_lazy_x11, XGetWMName
lazy_import velkor_lazy_x11, XGetWMProtocols
lazy_import velkor_lazy_x11, XGetWindowAttributes
lazy_import velkor_lazy_x11, XGetWindowProperty
lazy_import velkor_lazy_x11, XIconifyWindow
lazy_import velkor_lazy_x11, XInitThreads
lazy_import velkor_lazy_x11, XInternAtom
lazy_import velkor_lazy_x11, XKeysymToString
lazy_import velkor_lazy_x11, XMapRaised
lazy_import velkor_lazy_x11, XNextEvent
lazy_import velkor_lazy_x11, XOpenDisplay
lazy_import velkor_lazy_x11, XPending
lazy_import velkor_lazy_x11, XQueryPointer
lazy_import velkor_lazy_x11, XQueryTree
lazy_import velkor_lazy_x11, XRaiseWindow
lazy_import velkor_lazy_x11, XSelectInput
lazy_import velkor_lazy_x11, XSendEvent
lazy_import velkor_lazy_x11, XSetErrorHandler
lazy_import velkor_lazy_x11, XSetIOErrorExitHandler
lazy_import velkor_lazy_x11, XSetIOErrorHandler
lazy_import velkor_lazy_x11, XSetInputFocus
lazy_import velkor_lazy_x11, XSync
lazy_import velkor_lazy_x11, XTranslateCoordinates
lazy_import velkor_lazy_x11, XWarpPointer
lazy_import velkor_lazy_x11, Xutf8TextPropertyToTextList

/* MIT-SHM (libXext) */
lazy_import velkor_lazy_xext, XShmAttach
lazy_import velkor_lazy_xext, XShmCreateImage
lazy_import velkor_lazy_xext, XShmDetach
lazy_import velkor_lazy_xext, XShmGetImage
lazy_import velkor_lazy_xext, XShmQueryExtension

/* RandR (libXrandr) */
lazy_import velkor_lazy_xrandr, XRRFreeMonitors
lazy_import velkor_lazy_xrandr, XRRGetMonitors
lazy_import velkor_lazy_xrandr, XRRQueryExtension
lazy_import velkor_lazy_xrandr, XRRQueryVersion

/* XFIXES (libXfixes) */
lazy_import velkor_lazy_xfixes, XFixesHideCursor
lazy_import velkor_lazy_xfixes, XFixesQueryExtension
lazy_import velkor_lazy_xfixes, XFixesQueryVersion
lazy_import velkor_lazy_xfixes, XFixesShowCursor

/* XTEST (libXtst) */
lazy_import velkor_lazy_xtst, XTestFakeButtonEvent
lazy_import velkor_lazy_xtst, XTestFakeKeyEvent
lazy_import velkor_lazy_xtst, XTestFakeMotionEvent
lazy_import velkor_lazy_xtst, XTestFakeRelativeMotionEvent
lazy_import velkor_lazy_xtst, XTestGrabControl
lazy_import velkor_lazy_xtst, XTestQueryExtension

        .section .note.GNU-stack, "", @progbits
