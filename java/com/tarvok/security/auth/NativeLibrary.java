package com.tarvok.security.auth;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.channels.FileLock;
import java.nio.channels.OverlappingFileLockException;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.OpenOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.AclEntry;
import java.nio.file.attribute.AclEntryFlag;
import java.nio.file.attribute.AclEntryPermission;
import java.nio.file.attribute.AclEntryType;
import java.nio.file.attribute.AclFileAttributeView;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.nio.file.attribute.UserPrincipalLookupService;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.EnumSet;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.ThreadLocalRandom;

/**
 * Finds and loads the library's native half: the file named by the system property
 * {@value Velmarch#LIBRARY_PROPERTY}, and nothing else when it is set; else the copy carried in the
 * jar for this JVM's OS and data model. Nothing else, {@code java.library.path} included, is ever
 * searched: whoever can write a folder there could plant a library, which would then run as this
 * JVM's user.
 *
 * <p>The jar's copy is extracted into {@code <base>/velmarch-<user>/<sha256>/}, where the base is the
 * first safe folder of {@value Velmarch#TMPDIR_PROPERTY} (then alone), {@code java.io.tmpdir} and
 * the user's own cache folder. A base is safe when no other user can rename or replace anything on
 * its real path (see {@link #posixPathProblem} and {@link #windowsPathProblem}); the two folders below
 * it are this user's alone. The copy is hashed through an open handle right before every load (on
 * Windows the handle shares neither writing nor deleting until the load is done), so the bytes
 * loaded are the bytes checked, and JVMs of the same user reuse one copy per version.
 *
 * <p>A JVM holds one copy at most: a second class loader, whatever its version, is refused with the
 * name of the loader that holds it. The mark is a shared lock on {@code velmarch-<user>/jvm.lock},
 * which the JVM's own lock table makes JVM-wide and which ends when its loader is collected.
 */
final class NativeLibrary {
    /** Where the copies live in the jar, relative to this package: {@code native/<platform>/<file>}. */
    static final String RESOURCE_FOLDER = "native/";
    /** The SHA-256 of each copy sits beside it, as {@code sha256sum} writes it. */
    static final String HASH_SUFFIX = ".sha256";
    /** Longer than any line {@code sha256sum} writes for a copy: a longer entry is refused unread. */
    static final int HASH_ENTRY_LIMIT = 512;
    /** The user's folder in a base: {@code velmarch-<uid>}, or {@code velmarch-<user name>} on Windows. */
    static final String USER_FOLDER_PREFIX = "velmarch-";
    /** In each copy's folder: shared while a JVM may load the copy, exclusive while the folder is removed. */
    static final String LOCK_FILE = "in-use.lock";
    /** In the user's folder: shared by the one class loader of each JVM that holds a copy. */
    static final String MARK_FILE = "jvm.lock";
    /** Names the holder of this JVM's copy, for the refusal of a second class loader. */
    static final String HOLDER_PROPERTY = "com.tarvok.security.auth.Velmarch.loaded";
    /** The platforms a jar may carry a copy for, and the copy's file name. */
    static final Map<String, String> PLATFORMS = platforms();
    /** How many other copies' folders one load looks at for removal. */
    private static final int CLEANUP_LIMIT = 32;
    /** Loads that find their copy's folder removed under them before giving up. */
    private static final int ATTEMPTS = 3;
    /** A copy being written: {@code <file>.<random>.part}, renamed over the copy once checked. */
    private static final String PART_SUFFIX = ".part";
    private static final long STALE_PART_MILLIS = 10 * 60 * 1000L;

    private static final String OWNER_ONLY = "rwx------";
    private static final String OWNER_READ_WRITE = "rw-------";
    private static final int SHARED_BY_OTHERS = 0022;
    private static final int STICKY_BIT = 01000;
    private static final int ROOT = 0;
    private static final List<String> X86 = Arrays.asList("x86", "i386", "i486", "i586", "i686");
    private static final List<String> X86_64 = Arrays.asList("amd64", "x86_64");
    private static final boolean WINDOWS_PATHS = File.separatorChar == '\\';
    private static final String HEX = "0123456789abcdef";

    /** The locks of the loaded copy and of the JVM-wide mark, held for as long as this class lives. */
    private static FileLock heldCopy;
    private static FileLock heldMark;

    private NativeLibrary() {}

    // ---- Loading ---------------------------------------------------------------------------------

    /** Loads the library, or returns why it could not be loaded, never throwing it. */
    static UnsatisfiedLinkError loadOrKeepFailure() {
        try {
            load();
            return null;
        } catch (UnsatisfiedLinkError e) {
            return e;
        } catch (RuntimeException | Error e) {
            UnsatisfiedLinkError error = new UnsatisfiedLinkError(
                    "Velmarch " + LibraryVersion.VALUE + " could not load its native library: " + e);
            error.initCause(e);
            return error;
        }
    }

    static void load() {
        Platform platform = Platform.of(System.getProperty("os.name"), System.getProperty("os.arch"),
                System.getProperty("sun.arch.data.model"));
        Attempt attempt = new Attempt(platform);
        String propertyPlace = "the file named by the system property " + Velmarch.LIBRARY_PROPERTY;
        String jarCopy = platform.key == null ? null : RESOURCE_FOLDER + platform.key + "/" + platform.fileName;
        String jarPlace = "the copy in the jar" + (jarCopy == null ? "" : ", " + packagePath() + jarCopy);

        String named = System.getProperty(Velmarch.LIBRARY_PROPERTY);
        if (named != null && !named.isEmpty()) {
            // The caller chose the file: loading another one instead would hide the mistake.
            Path file;
            try {
                file = Paths.get(named).toAbsolutePath();
            } catch (RuntimeException e) {
                attempt.tried(propertyPlace + ", " + named + ": not a usable path: " + e.getMessage());
                attempt.tried(jarPlace + ": not tried, as " + Velmarch.LIBRARY_PROPERTY + " names the file to load");
                throw attempt.failure(e);
            }
            try {
                System.load(file.toString());
            } catch (UnsatisfiedLinkError e) {
                if (heldByAnotherLoader(e)) throw oneCopyOnly(e);
                attempt.tried(propertyPlace + ", " + named + " (" + file + "): " + explained(e));
                attempt.tried(jarPlace + ": not tried, as " + Velmarch.LIBRARY_PROPERTY + " names the file to load");
                throw attempt.failure(e);
            }
            markHolder(file);
            return;
        }
        attempt.tried(propertyPlace + ": not set");

        if (jarCopy == null || NativeLibrary.class.getResource(jarCopy) == null) {
            String why = jarCopy == null ? platform.noCopy : "the jar has none for " + platform.key;
            attempt.tried(jarPlace + ": " + why + " (it carries " + carried() + "); java.library.path is not searched, "
                    + "as whoever can write a folder on it could plant a library there");
            throw attempt.failure(null);
        }
        try {
            String expected = recordedSha256(jarCopy + HASH_SUFFIX);
            Identity me = Identity.current(platform.windows);
            Path userFolder = userFolder(me, attempt);
            takeMark(userFolder, me);
            Path file = loadCopy(userFolder, me, jarCopy, platform.fileName, expected);
            markHolder(file);
            cleanOtherCopies(userFolder, file.getParent());
        } catch (OneCopyOnly e) {
            releaseMark();
            throw e.error;
        } catch (IOException | RuntimeException | UnsatisfiedLinkError e) {
            releaseMark();
            attempt.tried(jarPlace + ": " + (e instanceof UnsatisfiedLinkError ? explained(e) : e.getMessage()));
            throw attempt.failure(e);
        }
    }

    /** The failure message: the platform, every place tried and why, and what to set. */
    private static final class Attempt {
        private final Platform platform;
        private final List<String> tried = new ArrayList<>();
        private boolean folderHint;

        Attempt(Platform platform) {
            this.platform = platform;
        }

        void tried(String line) {
            tried.add(line);
        }

        UnsatisfiedLinkError failure(Throwable cause) {
            StringBuilder message = new StringBuilder();
            message.append("Velmarch ").append(LibraryVersion.VALUE).append(" could not load its native library on ")
                    .append(platform.description).append(". Tried, in this order:");
            for (int i = 0; i < tried.size(); i++) {
                message.append("\n  ").append(i + 1).append(". ").append(tried.get(i));
            }
            if (folderHint) {
                message.append("\nThe system property ").append(Velmarch.TMPDIR_PROPERTY)
                        .append(" names a folder to extract the jar's copy into, e.g. -D").append(Velmarch.TMPDIR_PROPERTY)
                        .append('=').append(WINDOWS_PATHS ? "C:\\app\\velmarch" : "/var/lib/app/velmarch")
                        .append(": it and every folder above it owned by this user or ")
                        .append(WINDOWS_PATHS ? "the system, none that another account may delete in, re-permit or take"
                                : "root, none writable by others without a sticky bit owned by root, on a mount that allows programs");
            }
            message.append("\nThe system property ").append(Velmarch.LIBRARY_PROPERTY)
                    .append(" names the library's file to load instead, e.g. -D").append(Velmarch.LIBRARY_PROPERTY)
                    .append('=').append(WINDOWS_PATHS ? "C:\\app\\win64\\Velmarch.dll" : "/opt/app/lib/libVelmarch.so");
            UnsatisfiedLinkError error = new UnsatisfiedLinkError(message.toString());
            if (cause != null) error.initCause(cause);
            return error;
        }
    }

    /** A JVM-wide refusal that no other place can mend. */
    private static final class OneCopyOnly extends Exception {
        private static final long serialVersionUID = 1L;
        final transient UnsatisfiedLinkError error;

        OneCopyOnly(UnsatisfiedLinkError error) {
            super(error.getMessage(), null, false, false);
            this.error = error;
        }
    }

    private static boolean heldByAnotherLoader(UnsatisfiedLinkError e) {
        String message = String.valueOf(e.getMessage());
        return message.contains("loaded in another classloader");
    }

    static UnsatisfiedLinkError oneCopyOnly(Throwable cause) {
        String holder = System.getProperty(HOLDER_PROPERTY, "a copy whose class loader is not known");
        UnsatisfiedLinkError error = new UnsatisfiedLinkError("Velmarch " + LibraryVersion.VALUE
                + " could not load its native library through " + describe(NativeLibrary.class.getClassLoader())
                + ": this JVM already holds " + holder + ". A JVM holds one copy only, as each copy keeps its own "
                + "history of every thread's tokens, and one copy's restore0 would undo the other's steps. Load "
                + "velmarch.jar from one class loader that every user of it shares (a common parent loader, such as "
                + "the container's shared library folder) instead of from each application's own.");
        if (cause != null) error.initCause(cause);
        return error;
    }

    private static void markHolder(Path file) {
        System.setProperty(HOLDER_PROPERTY, "Velmarch " + LibraryVersion.VALUE + " (" + file + "), loaded through "
                + describe(NativeLibrary.class.getClassLoader()));
    }

    private static String describe(ClassLoader loader) {
        String where;
        try {
            where = String.valueOf(NativeLibrary.class.getProtectionDomain().getCodeSource().getLocation());
        } catch (RuntimeException e) {
            where = "an unknown place";
        }
        return "the class loader " + (loader == null ? "of the bootstrap" : loader.toString()) + " from " + where;
    }

    /** The JVM's message, with what Windows' application control means for it. */
    private static String explained(Throwable e) {
        String message = e.getMessage();
        return blockedByPolicy(message)
                ? message + " (Windows error 1260: an application-control policy, such as AppLocker or WDAC, blocks "
                        + "this file; install the DLL in a folder the policy allows and name it with "
                        + Velmarch.LIBRARY_PROPERTY + ")"
                : message;
    }

    /** Whether Windows refused the DLL for a policy (ERROR_ACCESS_DISABLED_BY_POLICY, 1260). */
    static boolean blockedByPolicy(String jvmMessage) {
        if (jvmMessage == null) return false;
        String message = jvmMessage.toLowerCase(Locale.ROOT);
        return message.contains("blocked by group policy") || message.contains("error 1260")
                || message.contains("error code 1260") || message.contains("(1260)");
    }

    private static String packagePath() {
        return NativeLibrary.class.getPackage().getName().replace('.', '/') + "/";
    }

    /** The platforms this jar carries a copy for, as {@code windows-x86, linux-x86-64}. */
    static String carried() {
        List<String> keys = new ArrayList<>();
        for (Map.Entry<String, String> platform : PLATFORMS.entrySet()) {
            String resource = RESOURCE_FOLDER + platform.getKey() + "/" + platform.getValue();
            if (NativeLibrary.class.getResource(resource) != null) keys.add(platform.getKey());
        }
        return keys.isEmpty() ? "no copy at all" : "copies for " + String.join(", ", keys) + " only";
    }

    private static Map<String, String> platforms() {
        Map<String, String> platforms = new LinkedHashMap<>();
        platforms.put("windows-x86", "Velmarch.dll");
        platforms.put("windows-x86-64", "Velmarch.dll");
        platforms.put("linux-x86-64", "libVelmarch.so");
        return Collections.unmodifiableMap(platforms);
    }

    /** The copy's SHA-256 as the jar records it, read with a small bound. */
    static String recordedSha256(String resource) throws IOException {
        try (InputStream in = NativeLibrary.class.getResourceAsStream(resource)) {
            if (in == null) throw new IOException("the jar records no SHA-256 for it (" + resource + " is missing)");
            return parseSha256(in, resource);
        }
    }

    static String parseSha256(InputStream in, String resource) throws IOException {
        byte[] entry = new byte[HASH_ENTRY_LIMIT + 1];
        int length = 0;
        for (int n; length < entry.length && (n = in.read(entry, length, entry.length - length)) > 0; ) length += n;
        if (length > HASH_ENTRY_LIMIT) {
            throw new IOException("the jar's " + resource + " is longer than " + HASH_ENTRY_LIMIT
                    + " bytes, so it is no SHA-256 line: refused, not loaded");
        }
        String text = new String(entry, 0, length, StandardCharsets.US_ASCII).trim();
        int end = 0;
        while (end < text.length() && !Character.isWhitespace(text.charAt(end))) end++;
        String hex = text.substring(0, end).toLowerCase(Locale.ROOT);
        if (!isSha256(hex)) {
            throw new IOException("the jar's " + resource + " holds no SHA-256: refused, not loaded");
        }
        return hex;
    }

    // ---- Where to extract ------------------------------------------------------------------------

    /**
     * This user's folder in the first safe base: {@code velmarch.tmpdir} alone when it is set, else
     * {@code java.io.tmpdir}, else the user's own cache folder.
     */
    private static Path userFolder(Identity me, Attempt attempt) throws IOException {
        Map<String, String> bases = new LinkedHashMap<>();
        String chosen = System.getProperty(Velmarch.TMPDIR_PROPERTY);
        if (chosen != null && !chosen.isEmpty()) {
            bases.put("the folder named by the system property " + Velmarch.TMPDIR_PROPERTY, chosen);
        } else {
            bases.put("java.io.tmpdir", System.getProperty("java.io.tmpdir"));
            bases.put("this user's own folder", ownFolder(me.windows));
        }
        StringBuilder refusals = new StringBuilder();
        for (Map.Entry<String, String> base : bases.entrySet()) {
            String where = base.getKey() + ", " + base.getValue();
            try {
                if (base.getValue() == null || base.getValue().isEmpty()) throw new IOException("not set");
                Path real = safeBase(Paths.get(base.getValue()), me);
                return privateFolder(real, USER_FOLDER_PREFIX + me.folderName, me);
            } catch (IOException | RuntimeException e) {
                refusals.append("\n     - ").append(where).append(": ").append(e.getMessage());
            }
        }
        attempt.folderHint = true;
        throw new IOException("not extracted, as no folder is safe to extract it into:" + refusals
                + (chosen != null && !chosen.isEmpty() ? "\n     (no other folder is tried, as " + Velmarch.TMPDIR_PROPERTY
                        + " names the folder)" : ""));
    }

    /** {@code %LOCALAPPDATA%} on Windows; elsewhere {@code $XDG_CACHE_HOME}, else {@code ~/.cache}. */
    static String ownFolder(boolean windows) {
        String home = System.getProperty("user.home");
        if (windows) {
            String local = System.getenv("LOCALAPPDATA");
            return local != null && !local.isEmpty() ? local : home == null ? null : home + "\\AppData\\Local";
        }
        String cache = System.getenv("XDG_CACHE_HOME");
        if (cache != null && cache.startsWith("/")) return cache;
        return home == null ? null : home + "/.cache";
    }

    /** The base's real path, once every folder on it is found safe; a missing last folder is made. */
    private static Path safeBase(Path base, Identity me) throws IOException {
        Path absolute = base.toAbsolutePath();
        if (!Files.exists(absolute) && absolute.getParent() != null) {
            // Made only below a safe parent, as the user's own and nobody else's.
            Path parent = safeBase(absolute.getParent(), me);
            Files.createDirectory(parent.resolve(absolute.getFileName().toString()), me.ownerOnly());
        }
        Path real = absolute.toRealPath();
        String problem = me.windows ? windowsPathProblem(windowsFolders(real), me.trusted) : posixPathProblem(posixFolders(real), me.uid);
        if (problem == null && !me.windows) problem = mountProblem(real, mountInfo());
        if (problem != null) throw new IOException(problem);
        return real;
    }

    /** One folder on a path, as the POSIX rule reads it. */
    static final class PosixFolder {
        final String path;
        final int uid;
        final int mode;

        PosixFolder(String path, int uid, int mode) {
            this.path = path;
            this.uid = uid;
            this.mode = mode;
        }
    }

    private static List<PosixFolder> posixFolders(Path real) throws IOException {
        List<PosixFolder> folders = new ArrayList<>();
        for (Path p = real; p != null; p = p.getParent()) {
            Map<String, Object> attributes = Files.readAttributes(p, "unix:uid,mode", LinkOption.NOFOLLOW_LINKS);
            folders.add(new PosixFolder(p.toString(), (Integer) attributes.get("uid"), (Integer) attributes.get("mode")));
        }
        return folders;
    }

    /**
     * Null when no other user can change what a path under {@code folders} (the base first, then
     * each folder above it) leads to; else why not. Each must be a folder owned by root or the user,
     * and one that others may write in must carry the sticky bit and belong to root: the owner of a
     * sticky folder may still rename anything in it, and another user's folder can be swapped whole.
     */
    static String posixPathProblem(List<PosixFolder> folders, int uid) {
        for (PosixFolder folder : folders) {
            if ((folder.mode & 0170000) != 0040000) return folder.path + " is not a folder";
            if (folder.uid != ROOT && folder.uid != uid) {
                return folder.path + " belongs to another user (uid " + folder.uid + "), who could swap what is in it";
            }
            if ((folder.mode & SHARED_BY_OTHERS) != 0 && ((folder.mode & STICKY_BIT) == 0 || folder.uid != ROOT)) {
                return folder.path + " can be written by other users and lacks a sticky bit owned by root, so they could "
                        + "rename what is in it";
            }
        }
        return null;
    }

    /** One folder on a path, as the Windows rule reads it. */
    static final class WindowsFolder {
        final String path;
        final UserPrincipal owner;
        final List<AclEntry> acl;

        WindowsFolder(String path, UserPrincipal owner, List<AclEntry> acl) {
            this.path = path;
            this.owner = owner;
            this.acl = acl;
        }
    }

    private static List<WindowsFolder> windowsFolders(Path real) throws IOException {
        List<WindowsFolder> folders = new ArrayList<>();
        for (Path p = real; p != null; p = p.getParent()) {
            AclFileAttributeView view = Files.getFileAttributeView(p, AclFileAttributeView.class, LinkOption.NOFOLLOW_LINKS);
            if (view == null) throw new IOException(p + " has no ACL to check");
            folders.add(new WindowsFolder(p.toString(), view.getOwner(), view.getAcl()));
        }
        return folders;
    }

    /** What another account must not hold on any folder of the path: each lets it replace our folder. */
    private static final Set<AclEntryPermission> TAKEOVER = Collections.unmodifiableSet(EnumSet.of(
            AclEntryPermission.DELETE_CHILD, AclEntryPermission.DELETE, AclEntryPermission.WRITE_ACL,
            AclEntryPermission.WRITE_OWNER));

    /**
     * Null when no account but {@code trusted} ones (the user, the system, administrators) may delete
     * or rename in, re-permit or take any folder of the path, base first; else why not. Creating
     * entries is allowed, as in a service's {@code C:\Windows\Temp}, where each creator owns its own.
     */
    static String windowsPathProblem(List<WindowsFolder> folders, Set<UserPrincipal> trusted) {
        for (WindowsFolder folder : folders) {
            if (!trusted.contains(folder.owner)) {
                return folder.path + " belongs to " + folder.owner.getName() + ", who could change who may replace what is in it";
            }
            for (AclEntry entry : folder.acl) {
                if (entry.type() != AclEntryType.ALLOW || entry.flags().contains(AclEntryFlag.INHERIT_ONLY)
                        || trusted.contains(entry.principal())) {
                    continue;
                }
                Set<AclEntryPermission> granted = EnumSet.noneOf(AclEntryPermission.class);
                granted.addAll(entry.permissions());
                granted.retainAll(TAKEOVER);
                if (!granted.isEmpty()) {
                    return folder.path + " lets " + entry.principal().getName() + " " + granted
                            + ", so that account could replace what is in it";
                }
            }
        }
        return null;
    }

    /** Null when the folder may hold programs; else the {@code noexec} mount it is on. */
    static String mountProblem(Path real, List<String> mountInfo) {
        String mountPoint = null;
        String options = null;
        for (String line : mountInfo) {
            String[] fields = line.split(" ");
            if (fields.length < 6) continue;
            String point = unescapeMountPath(fields[4]);
            // The last of equal mount points is the one on top.
            if (real.startsWith(point) && (mountPoint == null || point.length() >= mountPoint.length())) {
                mountPoint = point;
                options = fields[5];
            }
        }
        if (options == null || !Arrays.asList(options.split(",")).contains("noexec")) return null;
        return "it is on a mount that may not hold programs (noexec, mounted at " + mountPoint + "), so the copy "
                + "would fail to load";
    }

    private static String unescapeMountPath(String field) {
        StringBuilder path = new StringBuilder();
        for (int i = 0; i < field.length(); i++) {
            char c = field.charAt(i);
            if (c == '\\' && i + 3 < field.length()) {
                path.append((char) Integer.parseInt(field.substring(i + 1, i + 4), 8));
                i += 3;
            } else {
                path.append(c);
            }
        }
        return path.toString();
    }

    private static List<String> mountInfo() {
        Path file = Paths.get("/proc/self/mountinfo");
        try {
            return Files.exists(file) ? Files.readAllLines(file, StandardCharsets.UTF_8) : Collections.<String>emptyList();
        } catch (IOException e) {
            return Collections.emptyList();
        }
    }

    /**
     * {@code parent/name}, made as the user's own if it is not there, and refused unless it is a
     * folder (not a link) that the user owns and nobody else may use.
     */
    static Path privateFolder(Path parent, String name, Identity me) throws IOException {
        Path folder = parent.resolve(name);
        try {
            Files.createDirectory(folder, me.ownerOnly());
            // The umask may have taken bits away; the owner needs all three and nobody else gets any.
            if (!me.windows) Files.setPosixFilePermissions(folder, PosixFilePermissions.fromString(OWNER_ONLY));
        } catch (FileAlreadyExistsException e) {
            // Ours from an earlier JVM, or someone else's: checked below alike.
        }
        BasicFileAttributes attributes = Files.readAttributes(folder, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
        String problem = !attributes.isDirectory() ? "is not a folder"
                : me.windows ? windowsFolderProblem(folder, me) : posixFolderProblem(folder, me);
        if (problem != null) throw new IOException(folder + " " + problem);
        return folder;
    }

    private static String posixFolderProblem(Path folder, Identity me) throws IOException {
        Map<String, Object> attributes = Files.readAttributes(folder, "unix:uid,mode", LinkOption.NOFOLLOW_LINKS);
        int uid = (Integer) attributes.get("uid");
        if (uid != me.uid) return "belongs to another user (uid " + uid + ")";
        if (((Integer) attributes.get("mode") & 077) != 0) return "may be used by other users";
        return null;
    }

    private static String windowsFolderProblem(Path folder, Identity me) throws IOException {
        AclFileAttributeView view = Files.getFileAttributeView(folder, AclFileAttributeView.class, LinkOption.NOFOLLOW_LINKS);
        if (!me.trusted.contains(view.getOwner())) return "belongs to " + view.getOwner().getName();
        for (AclEntry entry : view.getAcl()) {
            if (entry.type() == AclEntryType.ALLOW && !me.trusted.contains(entry.principal())) {
                return "may be used by " + entry.principal().getName();
            }
        }
        return null;
    }

    /** Who this JVM runs as, in the terms the rules compare. */
    static final class Identity {
        final boolean windows;
        final int uid;
        final UserPrincipal user;
        final Set<UserPrincipal> trusted;
        final String folderName;

        private Identity(boolean windows, int uid, UserPrincipal user, Set<UserPrincipal> trusted, String folderName) {
            this.windows = windows;
            this.uid = uid;
            this.user = user;
            this.trusted = trusted;
            this.folderName = folderName;
        }

        static Identity current(boolean windows) throws IOException {
            if (!windows) {
                // The process's own folder belongs to its effective user.
                int uid = (Integer) Files.getAttribute(Paths.get("/proc/self"), "unix:uid");
                return new Identity(false, uid, null, Collections.<UserPrincipal>emptySet(), String.valueOf(uid));
            }
            String name = System.getProperty("user.name");
            UserPrincipalLookupService lookup = Paths.get(".").getFileSystem().getUserPrincipalLookupService();
            // By its domain first: a bare name may find a local account of the same name.
            String domain = System.getenv("USERDOMAIN");
            UserPrincipal user;
            try {
                user = lookup.lookupPrincipalByName(domain == null || domain.isEmpty() ? name : domain + "\\" + name);
            } catch (IOException e) {
                user = lookup.lookupPrincipalByName(name);
            }
            Set<UserPrincipal> trusted = new HashSet<>();
            trusted.add(user);
            // SYSTEM, Administrators and TrustedInstaller, by SID and by their English names.
            for (String account : Arrays.asList("S-1-5-18", "S-1-5-32-544",
                    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", "NT AUTHORITY\\SYSTEM",
                    "BUILTIN\\Administrators", "NT SERVICE\\TrustedInstaller")) {
                try {
                    trusted.add(lookup.lookupPrincipalByName(account));
                } catch (IOException | RuntimeException e) {
                    // Not known by that form here.
                }
            }
            return new Identity(true, -1, user, Collections.unmodifiableSet(trusted), name.replaceAll("[^A-Za-z0-9._-]", "_"));
        }

        /** Made in the same call as the file or folder: nobody else may use it at any moment. */
        FileAttribute<?>[] ownerOnly() {
            if (!windows) return new FileAttribute<?>[] {PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString(OWNER_ONLY))};
            final List<AclEntry> acl = Collections.singletonList(AclEntry.newBuilder().setType(AclEntryType.ALLOW)
                    .setPrincipal(user).setPermissions(EnumSet.allOf(AclEntryPermission.class))
                    .setFlags(AclEntryFlag.FILE_INHERIT, AclEntryFlag.DIRECTORY_INHERIT).build());
            return new FileAttribute<?>[] {new FileAttribute<List<AclEntry>>() {
                @Override
                public String name() {
                    return "acl:acl";
                }

                @Override
                public List<AclEntry> value() {
                    return acl;
                }
            }};
        }

        FileAttribute<?>[] ownerReadWrite() {
            if (windows) return new FileAttribute<?>[0]; // the folder's owner-only ACL is inherited
            return new FileAttribute<?>[] {PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString(OWNER_READ_WRITE))};
        }
    }

    // ---- One copy per JVM ------------------------------------------------------------------------

    /**
     * Takes this JVM's mark, or refuses: the JVM keeps one table of file locks for every class
     * loader, so a second loader's lock on the same file overlaps the first one's, whatever its
     * version. The lock ends when the first loader's classes are collected, and a redeploy loads.
     */
    private static void takeMark(Path userFolder, Identity me) throws IOException, OneCopyOnly {
        FileChannel channel = open(userFolder.resolve(MARK_FILE), me, StandardOpenOption.CREATE, StandardOpenOption.READ,
                StandardOpenOption.WRITE);
        try {
            heldMark = channel.lock(0, 1, true);
        } catch (OverlappingFileLockException e) {
            closeQuietly(channel);
            throw new OneCopyOnly(oneCopyOnly(null));
        } catch (IOException | RuntimeException e) {
            closeQuietly(channel);
            throw e;
        }
    }

    /** Lets a later class loader take the mark, when this one failed to load. */
    private static void releaseMark() {
        FileLock mark = heldMark;
        heldMark = null;
        if (mark != null) closeQuietly(mark.channel());
    }

    // ---- The copy --------------------------------------------------------------------------------

    /**
     * Loads the copy in {@code userFolder/<sha256>/}, written there first when it is missing or
     * not the recorded bytes, under the folder's lock held shared (a cleaning takes it exclusively),
     * and removed again when it does not load.
     */
    private static Path loadCopy(Path userFolder, Identity me, String resource, String fileName, String sha256)
            throws IOException, OneCopyOnly {
        for (int attempt = 0; attempt < ATTEMPTS; attempt++) {
            Path folder = privateFolder(userFolder, sha256, me);
            Path lockFile = folder.resolve(LOCK_FILE);
            Path file = folder.resolve(fileName);
            FileChannel channel = open(lockFile, me, StandardOpenOption.CREATE, StandardOpenOption.READ,
                    StandardOpenOption.WRITE);
            boolean kept = false;
            try {
                FileLock lock = lockStill(channel, lockFile);
                if (lock == null) continue; // the folder was removed while we waited
                if (!loadIfIntact(file, sha256)) {
                    write(resource, file, sha256, me);
                    if (!loadIfIntact(file, sha256)) {
                        throw new IOException("the copy " + file + " changed after it was written: refused, not loaded");
                    }
                }
                heldCopy = lock;
                kept = true;
                return file;
            } catch (UnsatisfiedLinkError e) {
                if (heldByAnotherLoader(e)) throw new OneCopyOnly(oneCopyOnly(e));
                // A copy that does not load is no use to any JVM: it goes, with its folder if unused.
                deleteQuietly(file);
                closeQuietly(channel);
                removeIfUnused(folder);
                throw e;
            } finally {
                if (!kept) closeQuietly(channel);
            }
        }
        throw new IOException("its folder in " + userFolder + " was removed under it " + ATTEMPTS + " times");
    }

    /** The shared lock, once held; null when its file was removed meanwhile, so that it guards nothing. */
    private static FileLock lockStill(FileChannel channel, Path lockFile) throws IOException {
        FileLock lock = channel.lock(0, Long.MAX_VALUE, true);
        if (Files.exists(lockFile, LinkOption.NOFOLLOW_LINKS)) return lock;
        lock.release();
        return null;
    }

    /**
     * Hashes {@code file} through a handle held open until it is loaded (on Windows one that shares
     * neither writing nor deleting), and loads it when it is the recorded bytes.
     *
     * @return false, loading nothing, when it is missing or not those bytes
     */
    private static boolean loadIfIntact(Path file, String sha256) throws IOException {
        List<OpenOption> options = new ArrayList<>(Arrays.<OpenOption>asList(StandardOpenOption.READ, LinkOption.NOFOLLOW_LINKS));
        if (WINDOWS_PATHS) options.addAll(noSharing());
        FileChannel channel;
        try {
            channel = FileChannel.open(file, new HashSet<>(options));
        } catch (IOException e) {
            return false; // not there, or not a plain file: written afresh
        }
        try {
            if (!Files.isRegularFile(file, LinkOption.NOFOLLOW_LINKS) || !sha256(channel).equals(sha256)) return false;
            System.load(file.toString());
            return true;
        } finally {
            closeQuietly(channel);
        }
    }

    /** Windows' share modes that keep a file from being written or replaced while it is open. */
    private static List<OpenOption> noSharing() throws IOException {
        try {
            Class<?> options = Class.forName("com.sun.nio.file.ExtendedOpenOption");
            return Arrays.asList((OpenOption) options.getField("NOSHARE_WRITE").get(null),
                    (OpenOption) options.getField("NOSHARE_DELETE").get(null));
        } catch (ReflectiveOperationException | RuntimeException e) {
            throw new IOException("this JVM cannot open a file that others may not replace "
                    + "(com.sun.nio.file.ExtendedOpenOption is missing): refused, not loaded", e);
        }
    }

    /**
     * Writes the jar's copy as a new file beside {@code file}, checks the bytes read back through
     * the same handle, and renames it over {@code file}: never written over what is there, which may
     * be another JVM's mapped copy or a link elsewhere, and never waiting for the JVMs that hold it.
     */
    private static void write(String resource, Path file, String sha256, Identity me) throws IOException {
        removeStaleParts(file.getParent());
        Path part = file.resolveSibling(file.getFileName() + "." + Long.toHexString(ThreadLocalRandom.current().nextLong())
                + PART_SUFFIX);
        try (InputStream in = NativeLibrary.class.getResourceAsStream(resource);
                FileChannel out = FileChannel.open(part, EnumSet.of(StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE,
                        StandardOpenOption.READ), me.ownerReadWrite())) {
            if (in == null) throw new IOException("cannot be read from the jar");
            byte[] buffer = new byte[64 * 1024];
            for (int n; (n = in.read(buffer)) > 0; ) {
                ByteBuffer bytes = ByteBuffer.wrap(buffer, 0, n);
                while (bytes.hasRemaining()) out.write(bytes);
            }
            // Not forced to the disk: a copy cut short by a crash fails its check and is written again.
            out.position(0);
            String seen = sha256(out);
            if (!seen.equals(sha256)) {
                throw new IOException("the extracted copy " + file + " has the SHA-256 " + seen + ", the jar records "
                        + sha256 + ": refused, not loaded");
            }
        } catch (IOException | RuntimeException e) {
            deleteQuietly(part);
            throw e;
        }
        try {
            Files.move(part, file, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
        } catch (IOException | RuntimeException e) {
            deleteQuietly(part);
            throw e;
        }
    }

    /** What JVMs killed while writing left: parts older than any write takes. */
    private static void removeStaleParts(Path folder) {
        long before = System.currentTimeMillis() - STALE_PART_MILLIS;
        try (DirectoryStream<Path> parts = Files.newDirectoryStream(folder, "*" + PART_SUFFIX)) {
            for (Path part : parts) {
                if (Files.getLastModifiedTime(part, LinkOption.NOFOLLOW_LINKS).toMillis() < before) deleteQuietly(part);
            }
        } catch (IOException | RuntimeException e) {
            // A later write looks again.
        }
    }

    static String sha256(FileChannel channel) throws IOException {
        MessageDigest digest;
        try {
            digest = MessageDigest.getInstance("SHA-256");
        } catch (NoSuchAlgorithmException e) {
            throw new IOException("this JVM has no SHA-256", e);
        }
        ByteBuffer buffer = ByteBuffer.allocate(64 * 1024);
        while (channel.read(buffer) > 0) {
            buffer.flip();
            digest.update(buffer);
            buffer.clear();
        }
        StringBuilder hex = new StringBuilder();
        for (byte b : digest.digest()) hex.append(HEX.charAt((b >> 4) & 0xF)).append(HEX.charAt(b & 0xF));
        return hex.toString();
    }

    /** Whether {@code text} is a SHA-256 in lower-case hex; without a regex, whose set-up the first use would pay. */
    static boolean isSha256(String text) {
        if (text.length() != 64) return false;
        for (int i = 0; i < text.length(); i++) {
            if (HEX.indexOf(text.charAt(i)) < 0) return false;
        }
        return true;
    }

    // ---- Other copies ----------------------------------------------------------------------------

    /**
     * Removes the folders of other copies (other versions) that no JVM holds, looking at this user's
     * own folder alone and at a bounded number of its entries: the base may hold any number of other
     * users' entries, and they are never listed.
     */
    static void cleanOtherCopies(Path userFolder, Path own) {
        try (DirectoryStream<Path> entries = Files.newDirectoryStream(userFolder)) {
            int looked = 0;
            for (Path entry : entries) {
                if (looked++ >= CLEANUP_LIMIT) break;
                if (entry.equals(own) || !isSha256(entry.getFileName().toString())) continue;
                removeIfUnused(entry);
            }
        } catch (IOException | RuntimeException e) {
            // Cleaning is a courtesy: the load must never fail for it.
        }
    }

    /** Removes a copy's folder when no JVM holds its lock; a folder being set up waits for it and looks again. */
    static void removeIfUnused(Path folder) {
        try {
            if (!Files.isDirectory(folder, LinkOption.NOFOLLOW_LINKS)) return;
            Path lockFile = folder.resolve(LOCK_FILE);
            try (FileChannel channel = FileChannel.open(lockFile, StandardOpenOption.CREATE, StandardOpenOption.WRITE,
                    StandardOpenOption.READ, LinkOption.NOFOLLOW_LINKS)) {
                FileLock lock;
                try {
                    lock = channel.tryLock();
                } catch (OverlappingFileLockException e) {
                    return; // held in this JVM, by another class loader
                }
                if (lock == null) return;
                try (DirectoryStream<Path> entries = Files.newDirectoryStream(folder)) {
                    for (Path entry : entries) {
                        if (!entry.equals(lockFile)) Files.delete(entry);
                    }
                }
                Files.delete(lockFile);
            }
            Files.delete(folder);
        } catch (IOException | RuntimeException e) {
            // In use (Windows keeps a loaded DLL's file), or changed meanwhile: a later load looks again.
        }
    }

    // ---- Files -----------------------------------------------------------------------------------

    private static FileChannel open(Path file, Identity me, StandardOpenOption... options) throws IOException {
        Set<OpenOption> set = new HashSet<>(Arrays.<OpenOption>asList(options));
        set.add(LinkOption.NOFOLLOW_LINKS);
        return FileChannel.open(file, set, me.ownerReadWrite());
    }

    private static void closeQuietly(FileChannel channel) {
        try {
            channel.close();
        } catch (IOException e) {
            // Nothing more can be done with it.
        }
    }

    private static void deleteQuietly(Path path) {
        try {
            Files.deleteIfExists(path);
        } catch (IOException e) {
            // Windows keeps a file that is open elsewhere; a later load removes it.
        }
    }

    // ---- Platform --------------------------------------------------------------------------------

    /** This JVM's platform as the jar names its copies, or why the jar can have none for it. */
    static final class Platform {
        /** {@code windows-x86}, {@code windows-x86-64}, {@code linux-x86-64}, ...; null when no copy can exist. */
        final String key;
        final String fileName;
        final String description;
        final String noCopy;
        final boolean windows;

        private Platform(String key, String fileName, String description, String noCopy, boolean windows) {
            this.key = key;
            this.fileName = fileName;
            this.description = description;
            this.noCopy = noCopy;
            this.windows = windows;
        }

        /**
         * The data model decides between the 32-bit and the 64-bit copy, so that a 32-bit JVM never
         * tries the 64-bit one; os.arch must agree with it.
         */
        static Platform of(String osName, String osArch, String dataModel) {
            String arch = osArch == null ? "" : osArch.toLowerCase(Locale.ROOT);
            int archBits = X86.contains(arch) ? 32 : X86_64.contains(arch) ? 64 : 0;
            boolean modelKnown = "32".equals(dataModel) || "64".equals(dataModel);
            int bits = modelKnown ? Integer.parseInt(dataModel) : archBits;
            String description = "os.name=" + osName + ", os.arch=" + osArch + ", data model "
                    + (bits == 0 ? String.valueOf(dataModel) : bits + (modelKnown ? "" : " (from os.arch)"));

            String system = osName == null ? null
                    : osName.startsWith("Windows") ? "windows" : osName.equals("Linux") ? "linux" : null;
            boolean windows = "windows".equals(system);
            if (system == null) return none(description, "it has copies for Windows and Linux only, not for " + osName, windows);
            if (archBits == 0) return none(description, "it has copies for x86 and x86-64 only, not for " + osArch, windows);
            if (bits != archBits) {
                return none(description, "os.arch " + osArch + " and data model " + dataModel
                        + " disagree, so no copy is safe to try", windows);
            }
            String key = system + (bits == 32 ? "-x86" : "-x86-64");
            return new Platform(key, PLATFORMS.get(key) == null ? (windows ? "Velmarch.dll" : "libVelmarch.so") : PLATFORMS.get(key),
                    description, null, windows);
        }

        private static Platform none(String description, String why, boolean windows) {
            return new Platform(null, null, description, why, windows);
        }
    }
}
