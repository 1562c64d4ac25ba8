#!/usr/bin/env python3
"""Opens a journal file with an AES-256-GCM implementation independent of ours.

Usage: open_sealed.py FILE, with the key as hex on standard input; writes the plaintext.
"""
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

key = bytes.fromhex(sys.stdin.read().strip())
sealed = open(sys.argv[1], "rb").read()
nonce, body = sealed[:12], sealed[12:]
# AESGCM takes the ciphertext with the 16-byte tag appended, which is the file's tail.
sys.stdout.buffer.write(AESGCM(key).decrypt(nonce, body, None))
