/* The built-in models' files (configuration, weights, tokenizer) and their digest, carried as read-only data
   and read in place. Each block is followed by a NUL byte that is not part of it. */
    .section .rodata
    .balign 64
#define QB_BLOB(name, path) \
    .global name##_start; .global name##_end; .balign 64; name##_start: .incbin path; name##_end: .byte 0

QB_BLOB(qb_embedder_config, QB_EMBEDDER_CONFIG)
QB_BLOB(qb_embedder_weights, QB_EMBEDDER_WEIGHTS)
QB_BLOB(qb_embedder_tokenizer, QB_EMBEDDER_TOKENIZER)
QB_BLOB(qb_embedder_digest, QB_EMBEDDER_DIGEST)
QB_BLOB(qb_reranker_config, QB_RERANKER_CONFIG)
QB_BLOB(qb_reranker_weights, QB_RERANKER_WEIGHTS)
QB_BLOB(qb_reranker_tokenizer, QB_RERANKER_TOKENIZER)
QB_BLOB(qb_reranker_digest, QB_RERANKER_DIGEST)

    .section .note.GNU-stack,"",@progbits
