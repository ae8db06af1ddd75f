package com.tarvok.security.auth;

/** Carries an access-token handle value to {@link Velmarch#set0}. The handle stays the caller's. */
public class TokenHolder {
    /** The numeric value of an open access-token handle; 0 means no token. */
    public int impersonationToken;

    /** @param impersonationToken the numeric value of an open access-token handle, or 0 */
    public TokenHolder(int impersonationToken) {
        this.impersonationToken = impersonationToken;
    }
}
