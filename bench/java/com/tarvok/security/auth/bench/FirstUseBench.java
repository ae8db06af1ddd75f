package com.tarvok.security.auth.bench;

import com.tarvok.security.auth.Velmarch;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Random;
import java.util.stream.Stream;

/**
 * The first use of Velmarch in a fresh JVM (the class's initialisation: the jar's copy extracted,
 * hashed and loaded) with 200,000 other users' entries in a shared sticky temp folder, against the
 * same with the folder empty. Each sample is one JVM, timed inside it, whose user has no folder in
 * the temp folder yet; the two kinds alternate in an order drawn from the seed.
 */
public final class FirstUseBench {
    private FirstUseBench() {}

    /** In the child JVM: the time of the first use, in nanoseconds. */
    public static final class Child {
        private Child() {}

        public static void main(String[] args) {
            long start = System.nanoTime();
            boolean available = Velmarch.isAvailable();
            long took = System.nanoTime() - start;
            System.out.println(available ? String.valueOf(took) : "unavailable: " + Velmarch.unavailabilityCause());
        }
    }

    public static void main(String[] args) throws Exception {
        Harness.Options options = Harness.Options.of(args);
        int others = options.quick ? 2_000 : 200_000;
        int rounds = options.quick ? 2 : 15;
        Path work = Files.createTempDirectory("velmarch-first-use");
        try {
            Path empty = sticky(work.resolve("empty"));
            Path crowded = sticky(work.resolve("crowded"));
            fill(crowded, others);
            Random order = options.order();
            double[] alone = new double[rounds];
            double[] amid = new double[rounds];
            double[] ratio = new double[rounds];
            for (int round = -1; round < rounds; round++) {
                // The first round of each warms the disk's caches and is not kept.
                boolean crowdedFirst = order.nextBoolean();
                double a = 0;
                double b = 0;
                for (int i = 0; i < 2; i++) {
                    if ((i == 0) == crowdedFirst) {
                        b = firstUse(crowded);
                    } else {
                        a = firstUse(empty);
                    }
                }
                if (round < 0) continue;
                alone[round] = a;
                amid[round] = b;
                ratio[round] = b / a;
            }
            Harness.Spread emptySpread = Harness.Spread.of(alone);
            Harness.Spread crowdedSpread = Harness.Spread.of(amid);
            Harness.Spread ratioSpread = Harness.Spread.of(ratio);
            Harness.row("first use of Velmarch, empty shared sticky temp folder (" + Harness.jdk() + ")",
                    emptySpread.text("%.1f", 1e-6) + " ms", "", "", "");
            Harness.row(Harness.format("first use of Velmarch, %,d other users' entries in the shared sticky temp folder (%s)",
                            others, Harness.jdk()), crowdedSpread.text("%.1f", 1e-6) + " ms",
                    ratioSpread.text("%.2f") + "x the empty folder's", "<= 1.10x", ratioSpread.verdict(r -> r <= 1.10));
        } finally {
            try (Stream<Path> all = Files.walk(work)) {
                for (Path p : all.sorted(Comparator.reverseOrder()).toList()) Files.deleteIfExists(p);
            }
        }
    }

    private static Path sticky(Path folder) throws IOException {
        Files.createDirectory(folder);
        Files.setAttribute(folder, "unix:mode", 01777);
        return folder;
    }

    /** Entries as other users' JVMs and programs leave them: folders and files, owned by nobody where we may. */
    private static void fill(Path folder, int count) throws IOException {
        UserPrincipal nobody = null;
        try {
            nobody = folder.getFileSystem().getUserPrincipalLookupService().lookupPrincipalByName("nobody");
        } catch (IOException e) {
            // Then they are this user's, which lists the same.
        }
        boolean root = System.getProperty("user.name").equals("root");
        for (int i = 0; i < count; i++) {
            Path entry = i % 2 == 0 ? Files.createDirectory(folder.resolve("velmarch-" + (1_000_000_000L + i)))
                    : Files.createFile(folder.resolve("tmp" + i + ".txt"));
            if (root && nobody != null) Files.setOwner(entry, nobody);
        }
        Files.setPosixFilePermissions(folder, PosixFilePermissions.fromString("rwxrwxrwx"));
        Files.setAttribute(folder, "unix:mode", 01777);
    }

    /** One fresh JVM's first use, in nanoseconds, its user's folder removed first. */
    private static double firstUse(Path tmp) throws Exception {
        try (Stream<Path> own = Files.list(tmp)) {
            for (Path p : own.filter(p -> !p.getFileName().toString().matches("velmarch-\\d{10}|tmp\\d+\\.txt")).toList()) {
                try (Stream<Path> all = Files.walk(p)) {
                    for (Path q : all.sorted(Comparator.reverseOrder()).toList()) Files.delete(q);
                }
            }
        }
        List<String> command = new ArrayList<>();
        command.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
        command.add("-Djava.io.tmpdir=" + tmp);
        command.add("-cp");
        command.add(System.getProperty("java.class.path"));
        command.add(Child.class.getName());
        Process child = new ProcessBuilder(command).redirectErrorStream(true).start();
        String out = new String(child.getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim();
        if (child.waitFor() != 0 || !out.matches("\\d+")) throw new IllegalStateException("the child JVM printed: " + out);
        return Double.parseDouble(out);
    }
}
