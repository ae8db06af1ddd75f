package com.tarvok.security.auth;

import com.tarvok.winstub.WinStub;
import java.util.ArrayList;
import java.util.Collections;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * The accounts and token handles that one thread of a randomized run acts under: several users,
 * both token types and handles with too few rights, all of them this thread's own, so that any
 * identity it sees can only come from its own steps. Their names start with a prefix that is
 * unique to the thread, and so do the lines that report them.
 */
final class ModelWorld {
    /** An account the world made, with the stand-in's flags for it. */
    static final class Account {
        final int number;
        final String name;
        final int flags;

        Account(int number, String name, int flags) {
            this.number = number;
            this.name = name;
            this.flags = flags;
        }

        boolean noSelfOpen() {
            return (flags & WinStub.ACCOUNT_NO_SELF_OPEN) != 0;
        }

        boolean unmapped() {
            return (flags & WinStub.ACCOUNT_UNMAPPED) != 0;
        }
    }

    /** A handle value that set0 may be handed, and what the stand-in knows about it. */
    static final class Handle {
        final int value;
        final long tokenId; // 0: no token behind the value
        final int type;
        final int access;
        final Account account; // null for a value that names no token
        final String label;

        Handle(int value, long tokenId, int type, int access, Account account, String label) {
            this.value = value;
            this.tokenId = tokenId;
            this.type = type;
            this.access = access;
            this.account = account;
            this.label = label;
        }

        boolean valid() {
            return tokenId != 0;
        }

        @Override
        public String toString() {
            return label + "(0x" + Integer.toHexString(value) + ")";
        }
    }

    /** Rights given to the handles of each account: enough, and too few in several ways. */
    private static final int[][] HANDLE_KINDS = {
        {WinStub.IMPERSONATION, WinStub.TOKEN_ALL_ACCESS},
        {WinStub.PRIMARY, WinStub.TOKEN_ALL_ACCESS},
        // ImpersonateLoggedOnUser also wants TOKEN_QUERY: 5, then SetThreadToken succeeds.
        {WinStub.IMPERSONATION, WinStub.TOKEN_IMPERSONATE},
        // SetThreadToken wants TOKEN_IMPERSONATE: 5 and 5.
        {WinStub.IMPERSONATION, WinStub.TOKEN_QUERY},
        // A primary token without TOKEN_DUPLICATE: 5, then SetThreadToken refuses the type, 1349.
        {WinStub.PRIMARY, WinStub.TOKEN_QUERY | WinStub.TOKEN_IMPERSONATE},
    };

    final String prefix;
    final List<Account> accounts = new ArrayList<>();
    final List<Handle> tokens = new ArrayList<>(); // handles with a token behind them
    final List<Handle> unknown = new ArrayList<>(); // values that name no token
    private final Map<Long, Account> accountOfToken = new HashMap<>();
    private final List<Integer> opened = new ArrayList<>();

    ModelWorld(String prefix) {
        this.prefix = prefix;
        addAccount("ann", 0);
        addAccount("björn", 0); // a name outside ASCII, printed as UTF-8
        addAccount("cid", WinStub.ACCOUNT_NO_SELF_OPEN);
        addAccount("dee", WinStub.ACCOUNT_UNMAPPED);
        for (Account account : accounts) {
            for (int[] kind : HANDLE_KINDS) {
                int value = WinStub.createToken(account.number, kind[0], kind[1]);
                if (value == 0) throw new IllegalStateException("the stand-in made no token for " + account.name);
                opened.add(value);
                long id = WinStub.tokenId(value);
                accountOfToken.put(id, account);
                String label = account.name + (kind[0] == WinStub.PRIMARY ? "/primary" : "/impersonation")
                        + (kind[1] == WinStub.TOKEN_ALL_ACCESS ? "" : "/rights=0x" + Integer.toHexString(kind[1]));
                tokens.add(new Handle(value, id, kind[0], kind[1], account, label));
            }
        }
        int closed = WinStub.impersonationToken(accounts.get(0).number);
        WinStub.closeHandle(closed);
        unknown.add(new Handle(closed, 0, 0, 0, null, "closed handle"));
        unknown.add(new Handle(0x7FFFFFF0, 0, 0, 0, null, "never opened"));
        unknown.add(new Handle(-4, 0, 0, 0, null, "negative value"));
    }

    private void addAccount(String name, int flags) {
        String full = prefix + name;
        accounts.add(new Account(WinStub.addAccount(full, "VELMARCH-HOST", flags), full, flags));
    }

    /** The account whose token the stand-in knows by {@code tokenId}; null for none of this world's. */
    Account accountOf(long tokenId) {
        return accountOfToken.get(tokenId);
    }

    List<Handle> allHandles() {
        List<Handle> all = new ArrayList<>(tokens);
        all.addAll(unknown);
        return Collections.unmodifiableList(all);
    }

    /** Closes the handles this world opened. */
    void close() {
        for (int value : opened) WinStub.closeHandle(value);
        opened.clear();
    }
}
