package com.tarvok.security.auth;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.lang.reflect.Field;
import java.lang.reflect.Modifier;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.Collections;
import java.util.EnumSet;
import java.util.HashSet;
import java.util.HexFormat;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.regex.Pattern;

/**
 * The scenario table (tests/scenarios/scenarios.txt), read into rows; its top describes the format.
 * This is the table's one reader: the Java runners use its rows, and the build has it write the
 * whole table as JSON ({@link ScenarioJson}) for every other runner. Steps and outcomes are written
 * in the canonical form ({@link #canonical}) that every lane's outcome file uses.
 */
final class ScenarioTable {
    /**
     * The lanes that run rows of the table, by the name the JSON and the lanes' outcome files give
     * them. A row runs on every lane that runs rows by default, unless its markers say otherwise.
     */
    enum Lane {
        STAND_IN("stand-in", true),
        WINE("wine", true),
        /** Real Windows (WindowsScenarios), which skips the rows that hide a class or take a duplicate0, and says so. */
        WINDOWS("windows", true);

        final String id;
        final boolean byDefault;

        Lane(String id, boolean byDefault) {
            this.id = id;
            this.byDefault = byDefault;
        }

        static Set<Lane> defaults() {
            Set<Lane> lanes = EnumSet.noneOf(Lane.class);
            for (Lane l : values()) {
                if (l.byDefault) lanes.add(l);
            }
            return lanes;
        }
    }

    /**
     * The markers a row may carry, each on a line of its own before the row's users, tokens and
     * steps, with why: {@code <phrase>: <why>}. A marker that limits the row ("only ...") has it run
     * on the marker's lanes instead of the default ones, one that does not on the marker's lanes
     * too. A new marker is a constant here, and a new lane one of {@link Lane}.
     */
    enum Marker {
        ONLY_ON_STAND_IN("only on stand-in", true, EnumSet.of(Lane.STAND_IN)),
        ONLY_UNDER_WINE("only under wine", true, EnumSet.of(Lane.WINE)),
        /** Puts a rule to real Windows, whose lane then reports every step of the row. */
        ALSO_ON_WINDOWS("also on windows", false, EnumSet.of(Lane.WINDOWS));

        final String phrase;
        final boolean limits;
        final Set<Lane> lanes;

        Marker(String phrase, boolean limits, Set<Lane> lanes) {
            this.phrase = phrase;
            this.limits = limits;
            this.lanes = lanes;
        }
    }

    record Table(List<Row> rows, String sha256) {}

    /** {@code markers}: the row's markers, each with its why, in the table's order. */
    record Row(String name, int line, Map<Marker, String> markers, Set<Lane> lanes, List<User> users,
            List<TokenDeclaration> tokens, List<Step> steps) {
        boolean runsOn(Lane lane) {
            return lanes.contains(lane);
        }

        /** The marker that limits the row to its lanes, or null. */
        Marker marker() {
            for (Marker m : markers.keySet()) {
                if (m.limits) return m;
            }
            return null;
        }

        /** Why the row is limited to its lanes, or null. */
        String why() {
            return marker() == null ? null : markers.get(marker());
        }

        /** The one lane that runs the row, or null when several do. */
        Lane only() {
            return lanes.size() == 1 ? lanes.iterator().next() : null;
        }

        /** The row's markers as the table writes them, joined by "; ": why a lane skips the row. */
        String markedAs() {
            List<String> marks = new ArrayList<>();
            markers.forEach((m, why) -> marks.add(m.phrase + ": " + why));
            return String.join("; ", marks);
        }
    }

    record User(String name, boolean mayNotOpenOwnToken, boolean hasNoName, String domain) {}

    enum Level { ANONYMOUS, IDENTIFICATION, IMPERSONATION, DELEGATION }

    /**
     * {@code rights} holds Windows' access bits ({@link #RIGHTS}), or -1 for all rights;
     * {@code later}: opened by the row's step "open", not before its first step.
     */
    record TokenDeclaration(String name, boolean primary, String user, Level level, int rights, boolean later) {
        static final String PROCESS = "process";
    }

    sealed interface Step permits Call, Group {}

    enum Action { SET0, RESTORE0, WHOAMINOW0, WHOAMI0, DUPLICATE0, CLOSE, OPEN, HIDE, UNHIDE, FAIL, DROP_PRIVILEGE, END }

    /** The actions that call a native, and so have an outcome. */
    static boolean callsNative(Action a) {
        return a == Action.SET0 || a == Action.RESTORE0 || a == Action.WHOAMINOW0 || a == Action.WHOAMI0
                || a == Action.DUPLICATE0;
    }

    /** What set0 is handed. */
    enum Holder {
        TOKEN(""), VALUE(""), UNKNOWN("unknown"), NULL("null"),
        NO_FIELD("a holder without the field"), LONG_FIELD("a holder with a long field"),
        STRING_FIELD("a holder with a String field"), STATIC_FIELD("a holder with a static field"),
        STRING("a String");

        final String phrase;

        Holder(String phrase) {
            this.phrase = phrase;
        }
    }

    /**
     * One action on one thread ({@code thread} null: T1, not written). {@code token} names the
     * token of set0, duplicate0, close and open, the class of hide, or the function of fail;
     * {@code as} the token duplicate0 makes; {@code value} is set0's literal value, the low bits
     * set0 sets in a token's handle value, or fail's code.
     */
    record Call(int line, String thread, Action action, Holder holder, String token, String as, int value, int nth, boolean sticky,
            int times, Outcome expected) implements Step {
        String threadName() {
            return thread == null ? "T1" : thread;
        }
    }

    record Group(int line, int times, List<Call> calls) implements Step {}

    enum ActingKind { SELF, TOKEN, COPY }

    /** {@code token} is the token's name, or {@code process} for a copy of the process's token. */
    record Acting(ActingKind kind, String token) {}

    /** A printed line: {@code literal}, or the name of the user of {@code nameOf} (a token or process). */
    record Text(String literal, String nameOf) {}

    /** What whoami0 returns: {@code text}, or null when {@code text} is null. */
    record Returned(Text text) {}

    /** {@code returns} is null where the outcome says nothing of a returned value. */
    record Outcome(Acting acting, String raisedClass, String raisedMessage, List<Text> prints, Returned returns) {}

    private ScenarioTable() {}

    // ---- Reading ------------------------------------------------------------------------------

    static Table read(Path file) throws IOException {
        byte[] bytes = Files.readAllBytes(file);
        return parse(new String(bytes, StandardCharsets.UTF_8), file.toString(), sha256(bytes));
    }

    static String sha256(byte[] bytes) {
        try {
            return HexFormat.of().formatHex(MessageDigest.getInstance("SHA-256").digest(bytes));
        } catch (NoSuchAlgorithmException e) {
            throw new IllegalStateException(e);
        }
    }

    private static final Pattern ROW_NAME = Pattern.compile("[a-z0-9_]+");
    private static final Pattern TOKEN_NAME = Pattern.compile("[A-Z][A-Za-z0-9]*");
    private static final Pattern THREAD_NAME = Pattern.compile("T[0-9]+");
    private static final Pattern INTEGER = Pattern.compile("-?[0-9]+");

    static Table parse(String text, String source, String sha256) {
        List<Row> rows = new ArrayList<>();
        Set<String> names = new HashSet<>();
        RowBuilder row = null;
        Group group = null;
        int groupIndent = 0;
        String[] lines = text.split("\n", -1);
        for (int i = 0; i < lines.length; i++) {
            int number = i + 1;
            Line line = new Line(source, number, withoutComment(lines[i], source, number));
            if (line.text.isBlank()) continue;
            int indent = line.indent();
            if (indent == 0) {
                if (row != null) rows.add(row.build());
                group = null;
                List<Tok> words = line.tokens();
                if (words.size() != 2 || !words.get(0).is("row") || !ROW_NAME.matcher(words.get(1).text).matches()) {
                    throw line.error("expected \"row <name>\" at the start of a line");
                }
                String name = words.get(1).text;
                if (!names.add(name)) throw line.error("a second row named " + name);
                row = new RowBuilder(name, number);
                continue;
            }
            if (row == null) throw line.error("an indented line before the first row");
            if (group != null && indent > groupIndent) {
                Call call = parseCall(line, line.tokens(), true);
                group.calls().add(call);
                continue;
            }
            group = null;
            String body = line.text.strip();
            if (MARKER_WORDS.contains(body.split("[ :]", 2)[0])) {
                if (!row.users.isEmpty() || !row.tokens.isEmpty() || !row.steps.isEmpty()) {
                    throw line.error("a marker (\"" + body.split(":", 2)[0] + "\") comes before the row's users, tokens and steps");
                }
                parseMarker(line, body, row);
                continue;
            }
            List<Tok> tokens = line.tokens();
            if (tokens.get(0).is("user")) {
                if (!row.tokens.isEmpty() || !row.steps.isEmpty()) throw line.error("users come before tokens and steps");
                row.users.add(parseUser(line, tokens));
            } else if (tokens.get(0).is("token")) {
                if (!row.steps.isEmpty()) throw line.error("tokens come before the steps");
                TokenDeclaration declared = parseToken(line, tokens);
                if (row.tokenNames.contains(declared.name())) throw line.error("a second token named " + declared.name());
                row.tokenNames.add(declared.name());
                row.tokens.add(declared);
            } else if (tokens.get(0).is("at")) {
                group = parseGroupHead(line, tokens);
                groupIndent = indent;
                row.steps.add(group);
            } else {
                row.steps.add(parseCall(line, tokens, false));
            }
        }
        if (row != null) rows.add(row.build());
        for (Row r : rows) check(r, source);
        return new Table(List.copyOf(rows), sha256);
    }

    private static final class RowBuilder {
        final String name;
        final int line;
        final Map<Marker, String> markers = new LinkedHashMap<>();
        final List<User> users = new ArrayList<>();
        final List<TokenDeclaration> tokens = new ArrayList<>();
        final Set<String> tokenNames = new HashSet<>();
        final List<Step> steps = new ArrayList<>();

        RowBuilder(String name, int line) {
            this.name = name;
            this.line = line;
        }

        Row build() {
            Set<Lane> lanes = Lane.defaults();
            for (Marker m : markers.keySet()) {
                if (m.limits) lanes = EnumSet.copyOf(m.lanes);
            }
            for (Marker m : markers.keySet()) {
                if (!m.limits) lanes.addAll(m.lanes);
            }
            return new Row(name, line, Collections.unmodifiableMap(new LinkedHashMap<>(markers)),
                    Collections.unmodifiableSet(EnumSet.copyOf(lanes)), List.copyOf(users), List.copyOf(tokens),
                    List.copyOf(steps));
        }
    }

    /** The first words of the markers: a row's line that starts with one is read as its marker. */
    private static final Set<String> MARKER_WORDS = new HashSet<>();

    static {
        for (Marker m : Marker.values()) MARKER_WORDS.add(m.phrase.split(" ")[0]);
    }

    /** {@code <phrase>: <why>} */
    private static void parseMarker(Line line, String body, RowBuilder row) {
        for (Marker m : Marker.values()) {
            if (!body.equals(m.phrase) && !body.startsWith(m.phrase + ":")) continue;
            String why = body.substring(m.phrase.length()).replaceFirst("^:", "").strip();
            if (why.isEmpty()) throw line.error("expected \"" + m.phrase + ": <why>\": a marker says why");
            if (row.markers.containsKey(m)) throw line.error("a second marker \"" + m.phrase + "\"");
            if (m.limits && row.markers.keySet().stream().anyMatch(other -> other.limits)) {
                throw line.error("a second marker that limits the row to its lanes");
            }
            row.markers.put(m, why);
            return;
        }
        List<String> forms = new ArrayList<>();
        for (Marker m : Marker.values()) forms.add("\"" + m.phrase + ": <why>\"");
        throw line.error("expected " + String.join(" or ", forms));
    }

    /** What a row may name, and what only the stand-in can do. */
    private static void check(Row row, String source) {
        Set<String> tokens = new HashSet<>();
        Set<String> later = new HashSet<>();
        for (TokenDeclaration t : row.tokens()) {
            tokens.add(t.name());
            if (t.later()) later.add(t.name());
        }
        // Only the stand-in makes accounts, fails calls on purpose and drops the privilege.
        boolean standInOnly = EnumSet.of(Lane.STAND_IN).containsAll(row.lanes());
        for (User u : row.users()) {
            if (!standInOnly) throw new IllegalArgumentException(source + ":" + row.line() + ": row " + row.name()
                    + " declares user " + u.name() + ", which only the stand-in can make: say \"only on stand-in\"");
        }
        List<Call> calls = new ArrayList<>();
        for (Step s : row.steps()) {
            if (s instanceof Group g) {
                if (g.calls().isEmpty()) throw new IllegalArgumentException(source + ":" + g.line() + ": a group without steps");
                calls.addAll(g.calls());
            } else {
                calls.add((Call) s);
            }
        }
        for (Call c : calls) {
            String where = source + ":" + c.line() + ": ";
            if (c.action() == Action.HIDE && row.markers().containsKey(Marker.ALSO_ON_WINDOWS)) {
                throw new IllegalArgumentException(where + "a real JVM cannot hide a class: a row \"also on windows\" hides none");
            }
            if (c.action() == Action.DUPLICATE0 && row.markers().containsKey(Marker.ALSO_ON_WINDOWS)) {
                throw new IllegalArgumentException(where + "the real-Windows lane cannot take duplicate0: a row \"also on windows\" takes none");
            }
            if (c.action() == Action.FAIL && !standInOnly) {
                throw new IllegalArgumentException(where + "only the stand-in can make a call fail: say \"only on stand-in\"");
            }
            if (c.action() == Action.DROP_PRIVILEGE && !standInOnly) {
                throw new IllegalArgumentException(where + "only the stand-in can drop the privilege: say \"only on stand-in\"");
            }
            boolean namesToken = c.action() == Action.CLOSE || c.action() == Action.OPEN || c.action() == Action.DUPLICATE0
                    || c.action() == Action.SET0 && c.holder() == Holder.TOKEN;
            if (namesToken && !tokens.contains(c.token())) throw new IllegalArgumentException(where + "no token " + c.token());
            if (c.action() == Action.DUPLICATE0 && tokens.contains(c.as())) {
                throw new IllegalArgumentException(where + "token " + c.as() + " is named already: duplicate0 makes a new one");
            }
            // A duplicate0 that raises makes no token: the later steps may not name it.
            if (c.action() == Action.DUPLICATE0 && c.expected().raisedClass() == null) tokens.add(c.as());
            if (c.action() == Action.OPEN && !later.contains(c.token())) {
                throw new IllegalArgumentException(where + "token " + c.token() + " is not one \"opened later\"");
            }
            Outcome o = c.expected();
            if (o == null) continue;
            if (o.acting().kind() != ActingKind.SELF && !o.acting().token().equals(TokenDeclaration.PROCESS)
                    && !tokens.contains(o.acting().token())) {
                throw new IllegalArgumentException(where + "no token " + o.acting().token());
            }
            List<Text> texts = new ArrayList<>(o.prints());
            if (o.returns() != null && o.returns().text() != null) texts.add(o.returns().text());
            for (Text t : texts) {
                if (t.nameOf() != null && !t.nameOf().equals(TokenDeclaration.PROCESS) && !tokens.contains(t.nameOf())) {
                    throw new IllegalArgumentException(where + "no token " + t.nameOf());
                }
            }
            boolean whoami0 = c.action() == Action.WHOAMI0;
            if (whoami0 && (o.returns() == null) == (o.raisedClass() == null)) {
                throw new IllegalArgumentException(where + "whoami0 either returns or raises, and the outcome says which");
            }
            if (!whoami0 && o.returns() != null) throw new IllegalArgumentException(where + "only whoami0 returns a value");
        }
    }

    private static User parseUser(Line line, List<Tok> t) {
        // user <name>: <trait>, ...
        if (t.size() < 4 || !t.get(2).is(":")) throw line.error("expected \"user <name>: <trait>, ...\"");
        String name = userName(line, t.get(1));
        boolean noSelfOpen = false;
        boolean noName = false;
        String domain = null;
        for (List<Tok> clause : clauses(t.subList(3, t.size()), line)) {
            String words = words(clause);
            if (words.equals("may not open its own token")) {
                noSelfOpen = true;
            } else if (words.equals("has no name")) {
                noName = true;
            } else if (clause.size() == 3 && words.startsWith("in domain ")) {
                domain = clause.get(2).text;
            } else {
                throw line.error("unknown trait \"" + words + "\"");
            }
        }
        return new User(name, noSelfOpen, noName, domain);
    }

    private static TokenDeclaration parseToken(Line line, List<Tok> t) {
        // token <T> = <kind> token of <user>[, level <level>][, rights <r>+...][, opened later]
        List<List<Tok>> clauses = clauses(t, line);
        List<Tok> head = clauses.get(0);
        if (head.size() != 7 || !head.get(2).is("=") || !head.get(4).is("token") || !head.get(5).is("of")
                || !TOKEN_NAME.matcher(head.get(1).text).matches() || THREAD_NAME.matcher(head.get(1).text).matches()) {
            throw line.error("expected \"token <T> = <impersonation|primary> token of <user>\"");
        }
        boolean primary;
        if (head.get(3).is("primary")) primary = true;
        else if (head.get(3).is("impersonation")) primary = false;
        else throw line.error("a token is of kind impersonation or primary, not " + head.get(3).text);
        String user = userName(line, head.get(6));
        Level level = Level.IMPERSONATION;
        int rights = -1;
        boolean later = false;
        for (List<Tok> clause : clauses.subList(1, clauses.size())) {
            if (words(clause).equals("opened later")) {
                later = true;
            } else if (clause.size() == 2 && clause.get(0).is("level")) {
                level = switch (clause.get(1).text) {
                    case "anonymous" -> Level.ANONYMOUS;
                    case "identification" -> Level.IDENTIFICATION;
                    case "impersonation" -> Level.IMPERSONATION;
                    case "delegation" -> Level.DELEGATION;
                    default -> throw line.error("unknown level " + clause.get(1).text);
                };
            } else if (clause.size() >= 2 && clause.get(0).is("rights")) {
                rights = 0;
                for (int i = 1; i < clause.size(); i++) {
                    if (i % 2 == 0) {
                        if (!clause.get(i).is("+")) throw line.error("rights are joined by \"+\"");
                        continue;
                    }
                    String right = clause.get(i).text;
                    if (!right.equals("all") && !RIGHTS.containsKey(right)) throw line.error("unknown right " + right);
                    rights |= right.equals("all") ? -1 : RIGHTS.get(right);
                }
            } else {
                throw line.error("expected \"level <level>\", \"rights <right>+...\" or \"opened later\", not \""
                        + words(clause) + "\"");
            }
        }
        return new TokenDeclaration(head.get(1).text, primary, user, level, rights, later);
    }

    /** The rights a token's handle may be given, and Windows' access bit of each, in canonical order. */
    static final Map<String, Integer> RIGHTS = new LinkedHashMap<>();

    static {
        RIGHTS.put("query", 0x0008);
        RIGHTS.put("duplicate", 0x0002);
        RIGHTS.put("impersonate", 0x0004);
    }

    private static String userName(Line line, Tok t) {
        if (t.quoted || t.text.matches("[a-z]+")) return t.text;
        throw line.error("a user is a lower-case word or a \"quoted\" name, not " + t.text);
    }

    private static Group parseGroupHead(Line line, List<Tok> t) {
        // at once (<n> times):
        if (t.size() != 7 || !t.get(1).is("once") || !t.get(2).is("(") || !t.get(4).is("times") || !t.get(5).is(")")
                || !t.get(6).is(":")) {
            throw line.error("expected \"at once (<n> times):\"");
        }
        return new Group(line.number, count(line, t.get(3)), new ArrayList<>());
    }

    private static int count(Line line, Tok t) {
        if (!t.text.matches("[1-9][0-9]*") || t.quoted) throw line.error("expected a count, not " + t.text);
        return Integer.parseInt(t.text);
    }

    private static Call parseCall(Line line, List<Tok> all, boolean inGroup) {
        int arrow = -1;
        for (int i = 0; i < all.size(); i++) {
            if (all.get(i).is("->")) {
                arrow = i;
                break;
            }
        }
        List<Tok> t = new ArrayList<>(arrow < 0 ? all : all.subList(0, arrow));
        String thread = null;
        if (t.size() >= 2 && t.get(1).is(":") && THREAD_NAME.matcher(t.get(0).text).matches()) {
            thread = t.get(0).text;
            t = t.subList(2, t.size());
        } else if (inGroup) {
            throw line.error("a step of a group names its thread (T1: ...)");
        }
        int times = 1;
        if (t.size() >= 4 && t.get(t.size() - 1).is(")") && t.get(t.size() - 2).is("times") && t.get(t.size() - 4).is("(")) {
            times = count(line, t.get(t.size() - 3));
            t = t.subList(0, t.size() - 4);
        }
        if (t.isEmpty()) throw line.error("a step without an action");
        String verb = t.get(0).text;
        List<Tok> rest = t.subList(1, t.size());
        Action action;
        Holder holder = null;
        String token = null;
        String as = null;
        int value = 0;
        int nth = 1;
        boolean sticky = false;
        switch (verb) {
            case "set0" -> {
                action = Action.SET0;
                String words = words(rest);
                if (rest.size() == 1 && TOKEN_NAME.matcher(words).matches()) {
                    holder = Holder.TOKEN;
                    token = words;
                } else if (rest.size() == 5 && TOKEN_NAME.matcher(rest.get(0).text).matches()
                        && words(rest.subList(1, 4)).equals("with low bits") && rest.get(4).text.matches("[1-3]")) {
                    // set0 <T> with low bits <n>: T's handle value with n in its two low bits
                    holder = Holder.TOKEN;
                    token = rest.get(0).text;
                    value = Integer.parseInt(rest.get(4).text);
                } else if (rest.size() == 1 && INTEGER.matcher(words).matches()) {
                    holder = Holder.VALUE;
                    value = Integer.parseInt(words);
                } else {
                    for (Holder h : Holder.values()) {
                        if (!h.phrase.isEmpty() && h.phrase.equals(words)) holder = h;
                    }
                    if (holder == null) throw line.error("set0 of what? \"" + words + "\"");
                }
            }
            case "restore0" -> action = Action.RESTORE0;
            case "duplicate0" -> {
                // duplicate0 <T> as <D>: a handle D of its own to T's token object
                action = Action.DUPLICATE0;
                if (rest.size() != 3 || !rest.get(1).is("as") || !TOKEN_NAME.matcher(rest.get(0).text).matches()
                        || !TOKEN_NAME.matcher(rest.get(2).text).matches()) {
                    throw line.error("expected \"duplicate0 <T> as <D>\"");
                }
                token = rest.get(0).text;
                as = rest.get(2).text;
            }
            case "drop" -> {
                if (!words(rest).equals("the impersonate privilege")) throw line.error("expected \"drop the impersonate privilege\"");
                action = Action.DROP_PRIVILEGE;
            }
            case "whoaminow0" -> action = Action.WHOAMINOW0;
            case "whoami0" -> action = Action.WHOAMI0;
            case "unhide" -> action = Action.UNHIDE;
            case "end" -> action = Action.END;
            case "close", "open", "hide" -> {
                action = verb.equals("close") ? Action.CLOSE : verb.equals("open") ? Action.OPEN : Action.HIDE;
                if (rest.size() != 1) throw line.error("expected \"" + verb + " <name>\"");
                token = rest.get(0).text;
            }
            case "fail" -> {
                // fail <Function> with <code>[ at call <n>][ from then on]
                action = Action.FAIL;
                if (rest.size() < 3 || !rest.get(1).is("with") || !INTEGER.matcher(rest.get(2).text).matches()) {
                    throw line.error("expected \"fail <Function> with <code>\"");
                }
                token = rest.get(0).text;
                value = Integer.parseInt(rest.get(2).text);
                String tail = words(rest.subList(3, rest.size()));
                if (tail.startsWith("at call ")) {
                    String[] w = tail.split(" ");
                    if (w.length < 3 || !w[2].matches("[1-9][0-9]*")) throw line.error("expected \"at call <n>\"");
                    nth = Integer.parseInt(w[2]);
                    tail = String.join(" ", List.of(w).subList(3, w.length));
                }
                if (tail.equals("from then on")) {
                    sticky = true;
                } else if (!tail.isEmpty()) {
                    throw line.error("unexpected \"" + tail + "\" after fail");
                }
            }
            default -> throw line.error("unknown action " + verb);
        }
        boolean bare = action == Action.RESTORE0 || action == Action.WHOAMINOW0 || action == Action.WHOAMI0
                || action == Action.UNHIDE || action == Action.END;
        if (bare && !rest.isEmpty()) throw line.error("unexpected words after " + verb);
        boolean needsOutcome = callsNative(action);
        if (needsOutcome != (arrow >= 0)) {
            throw line.error(needsOutcome ? verb + " needs an outcome (-> ...)" : verb + " has no outcome");
        }
        if (times > 1 && (!needsOutcome || action == Action.DUPLICATE0)) throw line.error(verb + " is not repeated");
        if (inGroup && !needsOutcome) throw line.error("a group holds calls of natives only");
        if (inGroup && action == Action.DUPLICATE0) throw line.error("a group does not make tokens: duplicate0 outside it");
        Outcome outcome = needsOutcome ? parseOutcome(line, all.subList(arrow + 1, all.size())) : null;
        if (inGroup && !outcome.prints().isEmpty()) throw line.error("group steps print nothing");
        return new Call(line.number, thread, action, holder, token, as, value, nth, sticky, times, outcome);
    }

    private static Outcome parseOutcome(Line line, List<Tok> t) {
        List<List<Tok>> clauses = clauses(t, line);
        List<Tok> first = clauses.get(0);
        Acting acting;
        String words = words(first);
        if (words.equals("self")) {
            acting = new Acting(ActingKind.SELF, null);
        } else if (first.size() == 1 && TOKEN_NAME.matcher(words).matches()) {
            acting = new Acting(ActingKind.TOKEN, words);
        } else if (first.size() == 3 && first.get(0).is("copy") && first.get(1).is("of")
                && (first.get(2).is(TokenDeclaration.PROCESS) || TOKEN_NAME.matcher(first.get(2).text).matches())) {
            acting = new Acting(ActingKind.COPY, first.get(2).text);
        } else {
            throw line.error("expected self, <T>, copy of <T> or copy of process, not \"" + words + "\"");
        }
        String raisedClass = null;
        String raisedMessage = null;
        List<Text> prints = new ArrayList<>();
        Returned returns = null;
        for (List<Tok> clause : clauses.subList(1, clauses.size())) {
            if (returns != null) throw line.error("\"returns ...\" comes last");
            if (clause.get(0).is("raises")) {
                TextAt message = clause.size() < 3 || clause.get(1).quoted ? null : text(line, clause, 2);
                if (raisedClass != null || !prints.isEmpty() || message == null || message.end() != clause.size()) {
                    throw line.error("expected one \", raises <Class> <text>\" before prints");
                }
                raisedClass = clause.get(1).text;
                raisedMessage = message.text();
            } else if (clause.get(0).is("returns")) {
                TextAt text = text(line, clause, 1);
                if (clause.size() == 2 && clause.get(1).is("null")) {
                    returns = new Returned(null);
                } else if (text != null && text.end() == clause.size()) {
                    returns = new Returned(new Text(text.text(), null));
                } else if (clause.size() == 4 && clause.get(1).is("name") && clause.get(2).is("of")) {
                    returns = new Returned(new Text(null, clause.get(3).text));
                } else {
                    throw line.error("expected returns <text>, returns name of <T> or returns null");
                }
            } else if (clause.get(0).is("prints")) {
                if (!prints.isEmpty()) throw line.error("one \"prints\" per step, its lines joined by \"and\"");
                int i = 1;
                while (true) {
                    TextAt text = text(line, clause, i);
                    if (text != null) {
                        prints.add(new Text(text.text(), null));
                        i = text.end();
                    } else if (i + 2 < clause.size() && clause.get(i).is("name") && clause.get(i + 1).is("of")) {
                        prints.add(new Text(null, clause.get(i + 2).text));
                        i += 3;
                    } else {
                        throw line.error("a printed line is a <text>, name of <T> or name of process");
                    }
                    if (i == clause.size()) break;
                    if (!clause.get(i).is("and")) throw line.error("printed lines are joined by \"and\"");
                    i += 1;
                }
            } else {
                throw line.error("expected \"raises ...\", \"prints ...\" or \"returns ...\", not \"" + words(clause) + "\"");
            }
        }
        return new Outcome(acting, raisedClass, raisedMessage, List.copyOf(prints), returns);
    }

    // ---- Texts ------------------------------------------------------------------------------

    /**
     * The library's texts as the tests state them, the {@code String} constants of {@link Messages}
     * by name, and for each a pattern that matches it with any code in place of its {@code %d}.
     */
    private static final Map<String, String> LIBRARY_TEXTS = new LinkedHashMap<>();
    private static final Map<String, Pattern> LIBRARY_PATTERNS = new LinkedHashMap<>();
    private static final Pattern CONSTANT = Pattern.compile("[A-Z][A-Z0-9_]*");

    static {
        for (Field f : Messages.class.getDeclaredFields()) {
            if (!Modifier.isStatic(f.getModifiers()) || f.getType() != String.class) continue;
            try {
                String text = withoutNewline((String) f.get(null));
                LIBRARY_TEXTS.put(f.getName(), text);
                StringBuilder pattern = new StringBuilder();
                for (String part : text.split("%d", -1)) {
                    if (pattern.length() > 0) pattern.append("-?[0-9]+");
                    pattern.append(Pattern.quote(part));
                }
                LIBRARY_PATTERNS.put(f.getName(), Pattern.compile(pattern.toString()));
            } catch (IllegalAccessException e) {
                throw new IllegalStateException(e);
            }
        }
    }

    private static String withoutNewline(String text) {
        return text.endsWith("\n") ? text.substring(0, text.length() - 1) : text;
    }

    /** A text, and the index of the token after it. */
    private record TextAt(String text, int end) {}

    /**
     * The text that starts at {@code clause[i]}, or null where none does: a {@code "literal"}, or a
     * constant of {@link Messages} with the code that fills its {@code %d}, as the library writes it
     * (a line without its newline). A literal may not state a library text: that is Messages' job.
     */
    private static TextAt text(Line line, List<Tok> clause, int i) {
        if (i >= clause.size()) return null;
        Tok t = clause.get(i);
        if (t.quoted) {
            for (Map.Entry<String, Pattern> e : LIBRARY_PATTERNS.entrySet()) {
                if (e.getValue().matcher(t.text).matches()) {
                    throw line.error("\"" + t.text + "\" is the library's text " + e.getKey() + ": name it by its constant");
                }
            }
            return new TextAt(t.text, i + 1);
        }
        if (!CONSTANT.matcher(t.text).matches()) return null;
        String text = LIBRARY_TEXTS.get(t.text);
        if (text == null) throw line.error("no text " + t.text + " in Messages");
        if (!text.contains("%d")) return new TextAt(text, i + 1);
        if (i + 1 >= clause.size() || clause.get(i + 1).quoted || !INTEGER.matcher(clause.get(i + 1).text).matches()) {
            throw line.error(t.text + " takes a code: " + t.text + " <code>");
        }
        return new TextAt(Messages.of(text, Integer.parseInt(clause.get(i + 1).text)), i + 2);
    }

    // ---- Lines and their tokens ---------------------------------------------------------------

    private static String withoutComment(String line, String source, int number) {
        if (line.indexOf('\t') >= 0) throw new IllegalArgumentException(source + ":" + number + ": a tab; indent with spaces");
        boolean quoted = false;
        for (int i = 0; i < line.length(); i++) {
            char c = line.charAt(i);
            if (quoted && c == '\\') {
                i++;
            } else if (c == '"') {
                quoted = !quoted;
            } else if (c == '#' && !quoted) {
                return line.substring(0, i).stripTrailing();
            }
        }
        return line.stripTrailing();
    }

    /** A word, a "quoted" text with its escapes undone, or one of the marks , : ( ) = + ->. */
    private record Tok(String text, boolean quoted) {
        boolean is(String word) {
            return !quoted && text.equals(word);
        }
    }

    private record Line(String source, int number, String text) {
        int indent() {
            int n = 0;
            while (n < text.length() && text.charAt(n) == ' ') n++;
            return n;
        }

        IllegalArgumentException error(String what) {
            return new IllegalArgumentException(source + ":" + number + ": " + what + ": " + text.strip());
        }

        List<Tok> tokens() {
            List<Tok> out = new ArrayList<>();
            int i = 0;
            while (i < text.length()) {
                char c = text.charAt(i);
                if (c == ' ') {
                    i++;
                } else if (c == '"') {
                    StringBuilder s = new StringBuilder();
                    i++;
                    while (true) {
                        if (i >= text.length()) throw error("a text without its closing quote");
                        char d = text.charAt(i++);
                        if (d == '"') break;
                        if (d != '\\') {
                            s.append(d);
                            continue;
                        }
                        if (i >= text.length()) throw error("a \\ at the end of the line");
                        char e = text.charAt(i++);
                        if (e == '"' || e == '\\') {
                            s.append(e);
                        } else if (e == 'u' && i + 4 <= text.length() && text.substring(i, i + 4).matches("[0-9A-Fa-f]{4}")) {
                            s.append((char) Integer.parseInt(text.substring(i, i + 4), 16));
                            i += 4;
                        } else {
                            throw error("unknown escape \\" + e);
                        }
                    }
                    out.add(new Tok(s.toString(), true));
                } else if (c == '-' && i + 1 < text.length() && text.charAt(i + 1) == '>') {
                    out.add(new Tok("->", false));
                    i += 2;
                } else if (",:()=+".indexOf(c) >= 0) {
                    out.add(new Tok(String.valueOf(c), false));
                    i++;
                } else if (isWordChar(c)) {
                    int start = i;
                    while (i < text.length() && isWordChar(text.charAt(i))
                            && !(text.charAt(i) == '-' && i + 1 < text.length() && text.charAt(i + 1) == '>')) {
                        i++;
                    }
                    out.add(new Tok(text.substring(start, i), false));
                } else {
                    throw error("unexpected character '" + c + "'");
                }
            }
            return out;
        }
    }

    /** Words are ASCII: letters, digits and _ - . only. */
    private static boolean isWordChar(char c) {
        return c >= 'a' && c <= 'z' || c >= 'A' && c <= 'Z' || c >= '0' && c <= '9' || c == '_' || c == '-' || c == '.';
    }

    private static List<List<Tok>> clauses(List<Tok> tokens, Line line) {
        List<List<Tok>> out = new ArrayList<>();
        List<Tok> current = new ArrayList<>();
        for (Tok t : tokens) {
            if (t.is(",")) {
                if (current.isEmpty()) throw line.error("an empty clause");
                out.add(current);
                current = new ArrayList<>();
            } else {
                current.add(t);
            }
        }
        if (current.isEmpty()) throw line.error("an empty clause");
        out.add(current);
        return out;
    }

    private static String words(List<Tok> tokens) {
        StringBuilder s = new StringBuilder();
        for (Tok t : tokens) {
            if (s.length() > 0) s.append(' ');
            s.append(t.quoted ? quoted(t.text) : t.text);
        }
        return s.toString();
    }

    // ---- The canonical form, as both lanes write it -------------------------------------------

    /** The step as the outcome files write it. */
    static String canonical(Call c) {
        StringBuilder s = new StringBuilder();
        if (c.thread() != null) s.append(c.thread()).append(": ");
        switch (c.action()) {
            case SET0 -> s.append("set0 ").append(switch (c.holder()) {
                case TOKEN -> c.value() == 0 ? c.token() : c.token() + " with low bits " + c.value();
                case VALUE -> Integer.toString(c.value());
                default -> c.holder().phrase;
            });
            case RESTORE0 -> s.append("restore0");
            case WHOAMINOW0 -> s.append("whoaminow0");
            case WHOAMI0 -> s.append("whoami0");
            case DUPLICATE0 -> s.append("duplicate0 ").append(c.token()).append(" as ").append(c.as());
            case CLOSE -> s.append("close ").append(c.token());
            case OPEN -> s.append("open ").append(c.token());
            case DROP_PRIVILEGE -> s.append("drop the impersonate privilege");
            case HIDE -> s.append("hide ").append(c.token());
            case UNHIDE -> s.append("unhide");
            case END -> s.append("end");
            case FAIL -> {
                s.append("fail ").append(c.token()).append(" with ").append(c.value());
                if (c.nth() != 1) s.append(" at call ").append(c.nth());
                if (c.sticky()) s.append(" from then on");
            }
        }
        if (c.times() > 1) s.append(" (").append(c.times()).append(" times)");
        return s.toString();
    }

    /** The declaration in the table's notation, its defaults left out. */
    static String canonical(TokenDeclaration t) {
        StringBuilder s = new StringBuilder("token ").append(t.name()).append(" = ")
                .append(t.primary() ? "primary" : "impersonation").append(" token of ")
                .append(t.user().matches("[a-z]+") ? t.user() : quoted(t.user()));
        if (t.level() != Level.IMPERSONATION) s.append(", level ").append(t.level().name().toLowerCase(Locale.ROOT));
        if (t.rights() != -1) {
            List<String> rights = new ArrayList<>();
            RIGHTS.forEach((name, bit) -> {
                if ((t.rights() & bit) != 0) rights.add(name);
            });
            s.append(", rights ").append(String.join("+", rights));
        }
        if (t.later()) s.append(", opened later");
        return s.toString();
    }

    static String canonical(Acting a) {
        return switch (a.kind()) {
            case SELF -> "self";
            case TOKEN -> a.token();
            case COPY -> "copy of " + a.token();
        };
    }

    static String canonical(Text t) {
        return t.literal() != null ? quoted(t.literal()) : "name of " + t.nameOf();
    }

    static String canonicalRaised(String className, String message) {
        return "raises " + className + " " + quoted(message);
    }

    static String canonicalPrints(List<String> items) {
        return "prints " + String.join(" and ", items);
    }

    /** The outcome as the outcome files write it. */
    static String canonical(Outcome o) {
        StringBuilder s = new StringBuilder(canonical(o.acting()));
        if (o.raisedClass() != null) s.append(", ").append(canonicalRaised(o.raisedClass(), o.raisedMessage()));
        if (!o.prints().isEmpty()) {
            List<String> items = new ArrayList<>();
            for (Text t : o.prints()) items.add(canonical(t));
            s.append(", ").append(canonicalPrints(items));
        }
        if (o.returns() != null) s.append(", ").append(canonicalReturns(o.returns()));
        return s.toString();
    }

    static String canonicalReturns(Returned r) {
        return "returns " + (r.text() == null ? "null" : canonical(r.text()));
    }

    /**
     * {@code text} in quotes: printable ASCII as it is, except that {@code "} and {@code \} are
     * escaped, and every other byte of its UTF-8 form (also ; [ and ], which CMake's lists take
     * apart) as {@code \xNN}.
     */
    static String quoted(String text) {
        return quotedBytes(utf8Keeping(text));
    }

    /**
     * The text's UTF-8 form, a surrogate without its partner in the three bytes of its own value, as
     * the lanes write what the library printed (which never prints one) and whoami0 returned.
     */
    static byte[] utf8Keeping(String text) {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        text.codePoints().forEach(c -> {
            if (c >= Character.MIN_SURROGATE && c <= Character.MAX_SURROGATE) {
                out.write(0xE0 | c >> 12);
                out.write(0x80 | c >> 6 & 0x3F);
                out.write(0x80 | c & 0x3F);
            } else {
                out.writeBytes(Character.toString(c).getBytes(StandardCharsets.UTF_8));
            }
        });
        return out.toByteArray();
    }

    static String quotedBytes(byte[] bytes) {
        StringBuilder s = new StringBuilder("\"");
        for (byte b : bytes) {
            int u = b & 0xFF;
            if (u == '"' || u == '\\') {
                s.append('\\').append((char) u);
            } else if (u >= 0x20 && u < 0x7F && u != ';' && u != '[' && u != ']') {
                s.append((char) u);
            } else {
                s.append(String.format("\\x%02X", u));
            }
        }
        return s.append('"').toString();
    }
}
