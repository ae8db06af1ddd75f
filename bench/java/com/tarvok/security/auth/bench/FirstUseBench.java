package com.tarvok.security.auth.bench;

import com.tarvok.security.auth.Velmarch;
import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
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
 * the temp folder yet; the two kinds alternate in an order drawn from the seed. The thread's CPU
 * time (user and system, so a listing of the folder counts) is what is compared, as the machine
 * is shared; the wall-clock medians are given beside it.
 */
public final class FirstUseBench {
    /** JVMs whose times are summed into one sample, the two kinds taking turns: one JVM's noise is most of a sample's. */
    private static final int JVMS_PER_SAMPLE = 3;

    private FirstUseBench() {}

    private static double[] add(double[] sum, double[] sample) {
        if (sum == null) return sample;
        return new double[] {sum[0] + sample[0], sum[1] + sample[1]};
    }

    /** In the child JVM: the time of the first use, in nanoseconds. */
    public static final class Child {
        private Child() {}

        public static void main(String[] args) {
            ThreadMXBean threads = ManagementFactory.getThreadMXBean();
            long cpu = threads.getCurrentThreadCpuTime();
            long start = System.nanoTime();
            boolean available = Velmarch.isAvailable();
            long took = System.nanoTime() - start;
            cpu = threads.getCurrentThreadCpuTime() - cpu;
            System.out.println(available ? cpu + " " + took : "unavailable: " + Velmarch.unavailabilityCause());
        }
    }

    public static void main(String[] args) throws Exception {
        Harness.Options options = Harness.Options.of(args);
        int others = options.quick ? 2_000 : 200_000;
        int rounds = options.quick ? 2 : 21;
        Path work = Files.createTempDirectory("velmarch-first-use");
        try {
            Path empty = sticky(work.resolve("empty"));
            Path crowded = sticky(work.resolve("crowded"));
            fill(crowded, others);
            Random order = options.order();
            double[] alone = new double[rounds];
            double[] amid = new double[rounds];
            double[] ratio = new double[rounds];
            double[] aloneWall = new double[rounds];
            double[] amidWall = new double[rounds];
            for (int round = -1; round < rounds; round++) {
                // The first round of each warms the disk's caches and is not kept.
                boolean crowdedFirst = order.nextBoolean();
                double[] a = null;
                double[] b = null;
                for (int i = 0; i < 2 * JVMS_PER_SAMPLE; i++) {
                    if ((i % 2 == 0) == crowdedFirst) {
                        b = add(b, firstUse(crowded));
                    } else {
                        a = add(a, firstUse(empty));
                    }
                }
                if (round < 0) continue;
                alone[round] = a[0];
                amid[round] = b[0];
                ratio[round] = b[0] / a[0];
                aloneWall[round] = a[1];
                amidWall[round] = b[1];
            }
            Harness.Spread ratioSpread = Harness.Spread.of(ratio);
            Harness.row("first use of Velmarch, empty shared sticky temp folder, CPU time (" + Harness.jdk() + ")",
                    Harness.Spread.of(alone).text("%.1f", 1e-6 / JVMS_PER_SAMPLE) + " ms", Harness.format("wall clock %.1f ms",
                            Harness.Spread.of(aloneWall).median() * 1e-6 / JVMS_PER_SAMPLE), "", "");
            Harness.row(Harness.format("first use of Velmarch, %,d other users' entries in the shared sticky temp folder, "
                            + "CPU time (%s)", others, Harness.jdk()), Harness.Spread.of(amid).text("%.1f", 1e-6 / JVMS_PER_SAMPLE)
                            + " ms", ratioSpread.text("%.2f") + "x the empty folder's" + Harness.format("; wall clock %.1f ms",
                            Harness.Spread.of(amidWall).median() * 1e-6 / JVMS_PER_SAMPLE), "<= 1.10x",
                    ratioSpread.verdict(r -> r <= 1.10));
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

    /** One fresh JVM's first use, in nanoseconds of CPU time and of the clock, its user's folder removed first. */
    private static double[] firstUse(Path tmp) throws Exception {
        // Removed by its name: listing the crowded folder here would warm it for the child.
        Path own = tmp.resolve("velmarch-" + Files.getAttribute(Path.of("/proc/self"), "unix:uid"));
        if (Files.exists(own)) {
            try (Stream<Path> all = Files.walk(own)) {
                for (Path q : all.sorted(Comparator.reverseOrder()).toList()) Files.delete(q);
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
        if (child.waitFor() != 0 || !out.matches("\\d+ \\d+")) throw new IllegalStateException("the child JVM printed: " + out);
        String[] times = out.split(" ");
        return new double[] {Double.parseDouble(times[0]), Double.parseDouble(times[1])};
    }
}
