package com.tarvok.security.auth;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;

/**
 * The mounts of {@code /proc/self/mountinfo}, each folder matched to its mount by the device its
 * files are on: a mount laid over a folder that holds another mount hides that one, so the longest
 * mount point on a path can name a mount the path no longer reaches.
 */
final class MountTable {
    /** Mounts whose files and owners are whatever the program serving them answers. */
    private static final List<String> FUSE_TYPES = Arrays.asList("fuse", "fuseblk");
    private static final int ROOT = 0;

    /** One line of mountinfo. */
    static final class Mount {
        /** {@code major:minor}, as the kernel numbers the device. */
        final String device;
        final String point;
        final List<String> options;
        final String type;
        final List<String> superOptions;

        private Mount(String device, String point, List<String> options, String type, List<String> superOptions) {
            this.device = device;
            this.point = point;
            this.options = options;
            this.type = type;
            this.superOptions = superOptions;
        }

        boolean isFuse() {
            return FUSE_TYPES.contains(type) || type.startsWith("fuse.");
        }

        /** The mounting user of a FUSE mount, from {@code user_id=}; -1 when it names none. */
        long fuseOwner() {
            for (String option : superOptions) {
                if (!option.startsWith("user_id=")) continue;
                try {
                    return Long.parseLong(option.substring("user_id=".length()));
                } catch (NumberFormatException e) {
                    return -1;
                }
            }
            return -1;
        }
    }

    /** One folder on a path and the device of its files. */
    static final class Folder {
        final String path;
        final String device;

        Folder(String path, String device) {
            this.path = path;
            this.device = device;
        }
    }

    private final List<Mount> mounts;

    private MountTable(List<Mount> mounts) {
        this.mounts = mounts;
    }

    /** This process's mounts; none when there is no mountinfo to read. */
    static MountTable ofThisProcess() {
        Path file = Paths.get("/proc/self/mountinfo");
        try {
            return parse(Files.exists(file) ? Files.readAllLines(file, StandardCharsets.UTF_8) : Collections.<String>emptyList());
        } catch (IOException e) {
            return parse(Collections.<String>emptyList());
        }
    }

    /** Reads mountinfo's lines: {@code id parent major:minor root point options [tags] - type source super-options}. */
    static MountTable parse(List<String> lines) {
        List<Mount> mounts = new ArrayList<>();
        for (String line : lines) {
            String[] fields = line.split(" ");
            int separator = Arrays.asList(fields).indexOf("-");
            if (fields.length < 6 || separator < 6 || separator + 1 >= fields.length) continue;
            List<String> superOptions = separator + 3 < fields.length ? Arrays.asList(fields[separator + 3].split(","))
                    : Collections.<String>emptyList();
            mounts.add(new Mount(fields[2], unescape(fields[4]), Arrays.asList(fields[5].split(",")), fields[separator + 1],
                    superOptions));
        }
        return new MountTable(Collections.unmodifiableList(mounts));
    }

    /** {@code major:minor} of a {@code unix:dev} value, split as glibc's {@code makedev} joins them. */
    static String device(long dev) {
        long major = ((dev >>> 8) & 0xfffL) | ((dev >>> 32) & 0xfffff000L);
        long minor = (dev & 0xffL) | ((dev >>> 12) & 0xffffff00L);
        return major + ":" + minor;
    }

    /**
     * The mount that holds {@code folder}: of the mounts of its device, the one on top whose point
     * is on its path. By the path alone, the mount on top there, only where no mount has the
     * device, as btrfs gives each subvolume a device of its own that mountinfo does not list.
     */
    Mount of(Folder folder) {
        Path path = Paths.get(folder.path);
        Mount byDevice = null;
        boolean byDeviceHolds = false;
        Mount onPath = null;
        for (Mount mount : mounts) {
            boolean holds = path.startsWith(mount.point);
            // Of equal mount points, the later line is the one on top.
            if (holds && (onPath == null || mount.point.length() >= onPath.point.length())) onPath = mount;
            if (!mount.device.equals(folder.device)) continue;
            if (byDevice == null || holds && (!byDeviceHolds || mount.point.length() >= byDevice.point.length())
                    || !holds && !byDeviceHolds) {
                byDevice = mount;
                byDeviceHolds = holds;
            }
        }
        return byDevice != null ? byDevice : onPath;
    }

    /**
     * Null when no other user serves any folder of the path (the base first, then each folder above
     * it) and the base's mount may hold programs; else why not. A FUSE mount answers with whatever
     * owners and bytes its program chooses, and may answer each read differently, so no check of
     * ours holds on one that another user mounted; root's and the user's own are trusted as the
     * user's own files are.
     */
    String problem(List<Folder> folders, long uid) {
        for (Folder folder : folders) {
            Mount mount = of(folder);
            if (mount == null) continue;
            String foreign = servedByAnother(folder.path, mount, uid);
            if (foreign != null) {
                return foreign + ", which can show any owner and serve other bytes to each open, so no check of it holds";
            }
        }
        Mount base = folders.isEmpty() ? null : of(folders.get(0));
        if (base == null || !base.options.contains("noexec")) return null;
        return "it is on a mount that may not hold programs (noexec, mounted at " + base.point + "), so the copy "
                + "would fail to load";
    }

    /**
     * Null when no other user's FUSE mount is at {@code path} or at a folder above it, read from the
     * mount points alone; else why not. Asked before the path is looked at, as such a mount's
     * program may never answer, and every look at the path would then wait for it.
     */
    String problemBefore(String path, long uid) {
        Path looked = Paths.get(path);
        for (Mount mount : mounts) {
            if (!looked.startsWith(mount.point)) continue;
            String foreign = servedByAnother(path, mount, uid);
            if (foreign != null) {
                return foreign + ", which can show any owner, serve other bytes to each open and keep any look at it "
                        + "waiting, so it is not looked at";
            }
        }
        return null;
    }

    /**
     * Where {@code mount} is a FUSE mount that neither root nor {@code uid} mounted, the start of why
     * {@code path} on it is refused: whose mount it is and where; else null.
     */
    private static String servedByAnother(String path, Mount mount, long uid) {
        if (!mount.isFuse()) return null;
        long owner = mount.fuseOwner();
        if (owner == ROOT || owner == uid) return null;
        return path + " is on a " + mount.type + " file system that " + (owner < 0 ? "an unknown user"
                : "another user (uid " + owner + ")") + " mounted at " + mount.point;
    }

    private static String unescape(String field) {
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
}
